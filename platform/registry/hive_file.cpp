// Hives: loading, atomic saving, exporting and locking.
#include "platform/registry/hive_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/registry/file_failure.h"
#include "platform/registry/hive_format.h"
#include "platform/registry/hive_registry.h"
#include "platform/registry/hive_text.h"
#include "platform/registry/replacement_file.h"

namespace host {

namespace {

namespace fs = std::filesystem;

enum class ReadResult { Read, Missing, Failed };

// The bytes of a file, held in UTF-16 units (the last one half used when the count is odd), so
// that UTF-16LE text can be parsed where it was read.
class HiveBytes {
public:
    const char16_t* units() const { return m_units.get(); }
    std::size_t size() const { return m_size; }

    // Room for at least bytes bytes, keeping those held.
    void Reserve(std::size_t bytes) {
        const std::size_t units = bytes / 2 + 1;
        if (units > m_capacity) {
            // Not value-initialised: read fills what is used.
            std::unique_ptr<char16_t[]> grown(new char16_t[units]);
            if (m_size != 0) {
                std::memcpy(grown.get(), m_units.get(), m_size);
            }
            m_units = std::move(grown);
            m_capacity = units;
        }
    }
    std::size_t capacity() const { return m_capacity * 2; }
    char* end() { return reinterpret_cast<char*>(m_units.get()) + m_size; }
    void Grow(std::size_t bytes) { m_size += bytes; }

private:
    std::unique_ptr<char16_t[]> m_units;
    std::size_t m_capacity = 0;
    std::size_t m_size = 0;
};

// Reads the whole file at path into bytes; error calls it what ("the hive").
ReadResult ReadWholeFile(const fs::path& path, std::string_view what, HiveBytes& bytes,
                         std::string& error) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT) {
            return ReadResult::Missing;
        }
        error = FileFailure(path, "cannot open " + std::string(what), errno);
        return ReadResult::Failed;
    }
    // Read straight into bytes: the size fstat gives, and more in pieces when the file grew.
    constexpr std::size_t kPiece = std::size_t{1} << 16;
    struct stat status {};
    const std::size_t expected = ::fstat(file.get(), &status) == 0 && S_ISREG(status.st_mode)
                                     ? static_cast<std::size_t>(status.st_size)
                                     : 0;
    bytes.Reserve(expected + kPiece);
    while (true) {
        if (bytes.size() == bytes.capacity()) {
            bytes.Reserve(bytes.capacity() + kPiece);
        }
        const ssize_t got = ::read(file.get(), bytes.end(), bytes.capacity() - bytes.size());
        if (got == 0) {
            return ReadResult::Read;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = FileFailure(path, "cannot read " + std::string(what), errno);
            return ReadResult::Failed;
        }
        bytes.Grow(static_cast<std::size_t>(got));
    }
}

// True when digits is a number as std::to_string writes it; zero only when zeroAllowed.
bool IsPlainNumber(std::string_view digits, bool zeroAllowed) {
    if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || !zeroAllowed))) {
        return false;
    }
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// True when name is one that a saver gives a temporary file of the hive called hiveName: as every
// ReplacementFile is named, "HIVE.tmp-PID-N".
bool IsTemporaryName(std::string_view name, std::string_view hiveName) {
    if (!name.starts_with(hiveName) ||
        !name.substr(hiveName.size()).starts_with(kReplacementInfix)) {
        return false;
    }
    const std::string_view numbers = name.substr(hiveName.size() + kReplacementInfix.size());
    const std::size_t dash = numbers.find('-');
    return dash != std::string_view::npos && IsPlainNumber(numbers.substr(0, dash), false) &&
           IsPlainNumber(numbers.substr(dash + 1), true);
}

// Removes the temporary files that savers of the hive at hivePath left when they were killed
// before their rename. Only the holder of the hive's exclusive lock calls it, so no save of the
// hive is running and every such file is stale. Spares whatever is not a regular file a saver
// could have made, and a file that tools lock as a hive of its own. Leftovers cost only space, so
// a directory that cannot be read or a file that cannot be removed is left as it is.
void RemoveStaleTemporaries(const fs::path& hivePath) {
    const fs::path directory = hivePath.has_parent_path() ? hivePath.parent_path() : fs::path(".");
    const std::string hiveName = hivePath.filename().native();
    std::error_code failed;
    for (fs::directory_iterator entry(directory, failed), end; !failed && entry != end;
         entry.increment(failed)) {
        const fs::path& path = entry->path();
        std::error_code unknown;
        if (IsTemporaryName(path.filename().native(), hiveName) &&
            entry->symlink_status(unknown).type() == fs::file_type::regular &&
            !fs::exists(HiveLock::LockFilePath(path), unknown) && !unknown) {
            ::unlink(path.c_str());
        }
    }
}

// Passes the text of a saved hive on to its replacement file, as UTF-16LE after a byte-order mark,
// creating the file when the first piece comes. After a failure it keeps the error and drops the
// rest of the text, so that an error the registry gives while its text is still being written is
// reported first, as when the file was created and written only after the whole text was made.
class HiveFileOutput {
public:
    explicit HiveFileOutput(ReplacementFile& file) : m_file(file) {}

    void Write(std::u16string_view text) {
        if (m_failed) {
            return;
        }
        if (!m_created) {
            m_created = true;
            if (!m_file.Create(m_error) || !m_file.Write(Utf16LeBom(), m_error)) {
                m_failed = true;
                return;
            }
        }
        m_failed = !m_file.Write(Utf16LeBytes(text, m_buffer), m_error);
    }

    // After the last piece: false, with error, when the file could not be created or written.
    bool Finish(std::string& error) {
        if (m_failed) {
            error = std::move(m_error);
            return false;
        }
        return true;
    }

private:
    ReplacementFile& m_file;
    bool m_created = false;
    bool m_failed = false;
    std::string m_error;
    // The encoded bytes of a piece on a big-endian host.
    std::string m_buffer;
};

// Takes the flock lock operation on file, waiting for it; false with errno on failure.
bool LockFile(int file, int operation) {
    while (::flock(file, operation) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

enum class LockResult { Locked, Missing, Failed };

// Opens the hive file at path for reading and takes the flock lock operation on it, in file. A
// writer may rename a new hive over the file while this waits for its lock; the file locked is
// then no longer the hive, and the one now at path is locked instead. Missing when there is no
// file at path.
LockResult LockHiveFile(const fs::path& path, int operation, UniqueFd& file, std::string& error) {
    while (true) {
        file.Close();
        file = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            if (errno == ENOENT) {
                return LockResult::Missing;
            }
            error = FileFailure(path, "cannot open the hive", errno);
            return LockResult::Failed;
        }
        if (!LockFile(file.get(), operation)) {
            error = FileFailure(path, "cannot lock the hive", errno);
            return LockResult::Failed;
        }
        struct stat locked {};
        struct stat current {};
        if (::fstat(file.get(), &locked) != 0) {
            error = FileFailure(path, "cannot read the status of the hive", errno);
            return LockResult::Failed;
        }
        if (::stat(path.c_str(), &current) != 0) {
            if (errno == ENOENT) {
                continue;
            }
            error = FileFailure(path, "cannot read the status of the hive", errno);
            return LockResult::Failed;
        }
        if (current.st_dev == locked.st_dev && current.st_ino == locked.st_ino) {
            return LockResult::Locked;
        }
    }
}

// The text of the whole registry, or of key and what lies below it, with lineEnd ending each line.
bool ExportHiveText(const std::optional<std::u16string>& key, std::u16string_view lineEnd,
                    std::u16string& text, std::string& error) {
    HiveWriter writer(lineEnd);
    if (!(key ? WriteRegistryKey(*key, writer, error) : WriteRegistry(writer, error))) {
        return false;
    }
    text = std::move(writer).Finish();
    return true;
}

}  // namespace

std::optional<HiveLock> HiveLock::Acquire(const fs::path& hivePath, Mode mode, std::string& error) {
    UniqueFd lockFile;
    if (mode == Mode::Exclusive) {
        const fs::path lockPath = LockFilePath(hivePath);
        lockFile = UniqueFd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!lockFile.valid()) {
            error = FileFailure(lockPath, "cannot open the lock file", errno);
            return std::nullopt;
        }
        if (!LockFile(lockFile.get(), LOCK_EX)) {
            error = FileFailure(lockPath, "cannot lock the lock file", errno);
            return std::nullopt;
        }
    }
    UniqueFd hiveFile;
    switch (LockHiveFile(hivePath, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH, hiveFile, error)) {
        case LockResult::Failed:
            return std::nullopt;
        case LockResult::Missing:
            if (mode == Mode::Shared) {
                error = FileFailure(hivePath, "cannot open the hive", ENOENT);
                return std::nullopt;
            }
            break;
        case LockResult::Locked:
            break;
    }
    if (mode == Mode::Exclusive) {
        RemoveStaleTemporaries(hivePath);
    }
    return HiveLock(std::move(lockFile), std::move(hiveFile));
}

fs::path HiveLock::LockFilePath(const fs::path& hivePath) {
    return hivePath.native() + ".lock";
}

bool LoadHive(const fs::path& path, std::string& error) {
    const std::string fileName = path.string();
    HiveBytes bytes;
    switch (ReadWholeFile(path, "the hive", bytes, error)) {
        case ReadResult::Missing:
            return true;
        case ReadResult::Failed:
            return false;
        case ReadResult::Read:
            break;
    }
    if (bytes.size() == 0) {
        return true;
    }
    std::u16string_view text;
    std::u16string decoded;
    return DecodeHiveBytesInPlace(bytes.units(), bytes.size(), fileName, text, decoded, error) &&
           ApplyHive(text, fileName, HiveContent::Snapshot, error);
}

ImportResult ImportRegistryFile(const fs::path& path, std::string& error) {
    HiveBytes bytes;
    switch (ReadWholeFile(path, "the file", bytes, error)) {
        case ReadResult::Missing:
            error = FileFailure(path, "cannot open the file", ENOENT);
            return ImportResult::Unreadable;
        case ReadResult::Failed:
            return ImportResult::Unreadable;
        case ReadResult::Read:
            break;
    }
    const std::string fileName = path.string();
    std::u16string_view text;
    std::u16string decoded;
    return DecodeHiveBytesInPlace(bytes.units(), bytes.size(), fileName, text, decoded, error) &&
                   ApplyHive(text, fileName, HiveContent::Changes, error)
               ? ImportResult::Imported
               : ImportResult::Refused;
}

bool SaveHive(const fs::path& path, std::string& error) {
    ReplacementFile file(path, "the hive");
    HiveFileOutput output(file);
    HiveWriter writer(u"\r\n", [&output](std::u16string_view text) { output.Write(text); });
    if (!WriteRegistry(writer, error)) {
        error = path.string() + ": " + error;
        return false;
    }
    std::move(writer).Finish();
    return output.Finish(error) && file.Commit(error);
}

bool ExportHive(const std::optional<std::u16string>& key, std::string& utf8, std::string& error) {
    std::u16string text;
    if (!ExportHiveText(key, u"\n", text, error)) {
        return false;
    }
    utf8 = EncodeUtf8(text);
    return true;
}

bool ExportHive(const std::optional<std::u16string>& key, std::u16string& text,
                std::string& error) {
    return ExportHiveText(key, u"\r\n", text, error);
}

}  // namespace host
