// Hives: the host registry kept in a file in the text format of the registry editor
// (platform/registry/hive_format.h), so that a user can read it, diff it and import it on Windows.
//
// A saved hive is "Windows Registry Editor Version 5.00" text in UTF-16LE with a byte-order mark
// and CR LF line ends. It lists HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_USERS, each only
// when it has values or sub-keys; HKEY_CLASSES_ROOT and HKEY_CURRENT_CONFIG are views into
// HKEY_LOCAL_MACHINE and appear below it. Every key has a section, also one without values. Keys
// come depth-first in the registry's case-insensitive order, values in their stored order, so
// loading a hive and saving it unchanged gives back the same bytes.
//
// A tool that changes the registry holds an exclusive HiveLock from LoadHive to SaveHive, so that
// tools running at the same time on the same hive lose none of each other's changes; a tool that
// only reads the hive holds a shared one while it loads it, and releases it before it prints what
// it read; it needs only read access. Host builds only.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/unique_fd.h"

namespace host {

// Owns a lock on a hive. A writer (Exclusive) takes an flock(2) lock on the file "PATH.lock"
// beside the hive at PATH, created when missing and never removed, which keeps writers apart from
// loading to saving; and, when the hive exists, an exclusive flock lock on the hive file itself.
// A reader (Shared) takes only a shared flock lock on the hive file, opened for reading: it needs
// no write access to the hive's folder. Since SaveHive replaces the hive by rename, a lock on the
// file is a lock on the hive only while the file is still at PATH: a reader that gets its lock on
// a file that was replaced meanwhile locks the new one. A reader thus waits for a writer that
// holds the hive, and a writer waits for the readers, and a reader never sees a hive half
// written. The locks are held until the object is destroyed. Locks taken through separate
// HiveLock objects exclude each other also within one process.
//
// Taking the exclusive lock also removes what savers killed during a save left: every regular
// file beside the hive named as SaveHive names its temporary files ("PATH.tmp-PID-N"), unless
// it is locked as a hive itself. No other file is touched.
class HiveLock {
public:
    enum class Mode { Exclusive, Shared };

    // Waits until the lock on the hive at hivePath can be taken in mode, and takes it; when
    // exclusive, removes the stale temporary files of the hive. Null, with error naming the file,
    // when the lock file (exclusive) or the hive cannot be opened or locked; a hive that does not
    // exist is an error only for a reader.
    static std::optional<HiveLock> Acquire(const std::filesystem::path& hivePath, Mode mode,
                                           std::string& error);

    // The lock file of the hive at hivePath: hivePath with ".lock" appended.
    static std::filesystem::path LockFilePath(const std::filesystem::path& hivePath);

private:
    HiveLock(UniqueFd lockFile, UniqueFd hiveFile)
        : m_lockFile(std::move(lockFile)), m_hiveFile(std::move(hiveFile)) {}

    // Open on the lock file (writers only); closing it releases the lock.
    UniqueFd m_lockFile;
    // Open on the hive file that was at the hive's path when it was locked; not open for a
    // writer of a hive that did not exist. Closing it releases the lock.
    UniqueFd m_hiveFile;
};

// Loads the hive file at path into the host registry, which holds nothing else yet (as after
// ResetRegistry). A missing or empty file is an empty registry. Accepts "Windows Registry Editor
// Version 5.00" text in UTF-16LE with a byte-order mark, or in UTF-8 with or without one, and
// "REGEDIT4" text in UTF-8 or code page 1252, with CR LF or LF line ends. The whole file is
// parsed before the registry is changed, so a malformed file changes nothing; error is then
// "PATH:LINE: what is wrong". A key or value name holding a NUL, CR or LF is malformed, so that
// whatever loads can be saved. If a registry call fails while the file is applied, error names
// the line too and the registry holds part of the file: the caller must not save it then. The
// file itself is never changed.
bool LoadHive(const std::filesystem::path& path, std::string& error);

// How an import ended: the file was merged, could not be read (error "PATH: what failed"), or was
// malformed or made a registry call fail (error "PATH:LINE: what is wrong").
enum class ImportResult { Imported, Unreadable, Refused };

// Merges the registry editor file at path into the host registry: decoded and parsed as LoadHive
// does, but as changes, whose deletions ("[-KEY]", "name"=-) are made too (ApplyHive in
// hive_registry.h). A missing file cannot be read. A malformed file changes nothing. If a registry
// call fails while the file is applied, the registry holds part of the file: the caller must not
// save it then.
ImportResult ImportRegistryFile(const std::filesystem::path& path, std::string& error);

// Writes the whole registry to the hive file at path, atomically: into a new temporary file beside
// it (path with ".tmp-PID-N" appended: PID this process's id, N a number of its own, both decimal
// without leading zeros), flushed to disk, then renamed over the hive, and the directory flushed.
// The text goes to the temporary file in pieces as it is made, the file created with the first
// piece; an error in reading the registry is still reported before one in making or writing the
// file. On a failure before the rename the hive is left as it was and the temporary file removed;
// error names the file and what failed, and shows names escaped, on one line. A key or value name
// with a CR or LF cannot be saved. Only a failure to flush the directory after the rename leaves
// the new hive in place and still returns false. The hive keeps its permission bits; a new one gets
// 0666 less the umask. A symbolic link at path is replaced by the file.
bool SaveHive(const std::filesystem::path& path, std::string& error);

// The text of the whole registry, or of only key and what lies below it, as SaveHive writes it but
// in UTF-8 with LF line ends. key is written as in a section line, e.g.
// "HKEY_CURRENT_USER\Software\Tarvon" (any root, the views included; names compared as the
// registry compares them, unit by unit), and the sections carry the names as stored. A key that
// does not exist is an error. A name holding a lone surrogate, which UTF-8 cannot hold, shows
// U+FFFD there. Error messages show names escaped, each on one line.
bool ExportHive(const std::optional<std::u16string>& key, std::string& utf8, std::string& error);

// The same text as UTF-16, unit for unit as the registry holds the names, with CR LF line ends
// as SaveHive writes them.
bool ExportHive(const std::optional<std::u16string>& key, std::u16string& text, std::string& error);

}  // namespace host
