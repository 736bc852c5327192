/*
 * Finds a tool's hive and loads it into the host registry under a lock, which a session keeps so
 * that Save still runs under it.
 */
#include "tools/common/hive_session.h"

#include <cstdlib>

namespace tools {

std::filesystem::path ResolveHivePath(const std::optional<std::string>& option) {
    if (option) {
        return *option;
    }
    // An empty variable counts as unset, while an empty --hive value is used as given.
    if (const char* variable = std::getenv("TARVON_HIVE"); variable != nullptr && *variable != 0) {
        return variable;
    }
    return "registry.reg";
}

std::optional<HiveSession> HiveSession::Open(const std::filesystem::path& path,
                                             host::HiveLock::Mode mode, std::string& error) {
    // The lock comes before the load; otherwise another tool could save in between and lose its
    // changes at Save.
    std::optional<host::HiveLock> lock = host::HiveLock::Acquire(path, mode, error);
    if (!lock) {
        return std::nullopt;
    }
    if (!host::LoadHive(path, error)) {
        return std::nullopt;
    }
    return HiveSession(path, std::move(*lock));
}

bool LoadHiveForReading(const std::filesystem::path& path, std::string& error) {
    // The session is a temporary: its lock goes as soon as the hive is loaded.
    return HiveSession::Open(path, host::HiveLock::Mode::Shared, error).has_value();
}

bool HiveSession::Save(std::string& error) const {
    return host::SaveHive(m_path, error);
}

}  // namespace tools
