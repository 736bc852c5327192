#include "tools/common/hive_session.h"

#include <cstdlib>

namespace tools {

std::filesystem::path ResolveHivePath(const std::optional<std::string>& option) {
    if (option) {
        return *option;
    }
    if (const char* variable = std::getenv("TARVON_HIVE"); variable != nullptr && *variable != 0) {
        return variable;
    }
    return "registry.reg";
}

std::optional<HiveSession> HiveSession::Open(const std::filesystem::path& path,
                                             host::HiveLock::Mode mode, std::string& error) {
    std::optional<host::HiveLock> lock = host::HiveLock::Acquire(path, mode, error);
    if (!lock) {
        return std::nullopt;
    }
    if (!host::LoadHive(path, error)) {
        return std::nullopt;
    }
    return HiveSession(path, std::move(*lock));
}

bool HiveSession::Save(std::string& error) const {
    return host::SaveHive(m_path, error);
}

}  // namespace tools
