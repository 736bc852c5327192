// FileBytes: the owner of a read-only mapping of one file, and the identity that tells whether a
// file is still the one that was mapped. Internal to platform/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/runtime/unique_fd.h"
#include "platform/windows/win_types.h"

namespace host {

// What tells one version of a file from another: the file itself (device and inode), its size,
// and the times of its last change. A file replaced by rename, or rewritten in place with another
// size or at a later time, has another identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    std::int64_t changedNs = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

// The identity of the file at path as stat gives it, when that is a regular file that is not
// empty; nothing otherwise (the reason is left to OpenedFile::Open). One system call, for telling
// whether a file is still the one mapped before without opening it.
std::optional<FileIdentity> IdentityAt(const std::string& path);

// A regular file opened for reading, with its identity as fstat gave it when it was opened.
struct OpenedFile {
    UniqueFd file;
    FileIdentity identity;

    // The file at path, or nothing with *error set: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND
    // (a part of the path on the way is no directory), ERROR_BAD_PATHNAME (a path too long),
    // ERROR_ACCESS_DENIED (not readable, or no regular file), ERROR_BAD_EXE_FORMAT (empty),
    // ERROR_NOT_ENOUGH_MEMORY.
    static std::optional<OpenedFile> Open(const std::string& path, LONG* error);
};

// Owns a private read-only mapping of all bytes of one file: the pages are read on demand, and
// nothing is copied or filled. Under AddressSanitizer the rest of the last page is poisoned, so a
// reader that passes the end of the file is caught as with a heap block of its size. Movable,
// not copyable; a move keeps the bytes at their address.
class FileBytes {
public:
    // The bytes of file, mapped, or nothing with *error set: ERROR_NOT_ENOUGH_MEMORY when the
    // mapping cannot be made.
    static std::optional<FileBytes> Map(const OpenedFile& file, LONG* error);

    ~FileBytes();
    FileBytes(FileBytes&& other) noexcept;
    FileBytes& operator=(FileBytes&&) = delete;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::span<const std::byte> bytes() const { return {m_data, m_size}; }

private:
    FileBytes(const std::byte* data, std::size_t size) : m_data(data), m_size(size) {}

    const std::byte* m_data;
    std::size_t m_size;
};

}  // namespace host
