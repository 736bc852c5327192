// The hive a tool works on: where it is, its lock, loading it and saving it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/registry/hive_file.h"

namespace tools {

// The hive named by --hive (option), else by the environment variable TARVON_HIVE, else
// "registry.reg" in the current directory.
std::filesystem::path ResolveHivePath(const std::optional<std::string>& option);

// Loads the hive at path into the (empty) host registry under a shared lock, which is released
// again before returning: a tool that only reads the hive then keeps no writer waiting, however
// slowly its output is read. Needs only read access to the hive. False, with a message naming
// the file, when it does not exist or cannot be locked, read or parsed.
bool LoadHiveForReading(const std::filesystem::path& path, std::string& error);

// Holds a hive's lock from loading to saving, so that tools running at the same time on one hive
// lose none of each other's changes. Exclusive for tools that change the registry (a hive that
// does not exist yet starts empty), shared for tools that only read it while they hold the
// session (the hive must exist; only read access to it is needed).
class HiveSession {
public:
    // Locks the hive at path and loads it into the (empty) host registry; null, with a message
    // naming the file, when it cannot be locked or read.
    static std::optional<HiveSession> Open(const std::filesystem::path& path,
                                           host::HiveLock::Mode mode, std::string& error);

    // Writes the registry back to the hive, atomically; false with a message on failure.
    bool Save(std::string& error) const;

    const std::filesystem::path& Path() const { return m_path; }

private:
    HiveSession(std::filesystem::path path, host::HiveLock lock)
        : m_path(std::move(path)), m_lock(std::move(lock)) {}

    std::filesystem::path m_path;
    host::HiveLock m_lock;
};

}  // namespace tools
