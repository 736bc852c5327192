// FileBytes: the owner of a copy of all bytes of one file. Internal to platform/.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/win_types.h"

namespace host {

// Owns the bytes of one regular file, read whole into memory, so that they stay as they were
// read whatever later happens to the file, and so that a reader that passed their end would be
// caught by the memory checkers of the test builds. Movable, not copyable; a move keeps the
// bytes at their address.
class FileBytes {
public:
    // The bytes of the file at path, or nothing with *error set: ERROR_FILE_NOT_FOUND,
    // ERROR_PATH_NOT_FOUND (a part of the path on the way is no directory),
    // ERROR_BAD_PATHNAME (a path too long), ERROR_ACCESS_DENIED (not readable, or no regular
    // file), ERROR_BAD_EXE_FORMAT (empty), ERROR_NOT_ENOUGH_MEMORY, ERROR_READ_FAULT.
    static std::optional<FileBytes> Read(const std::string& path, LONG* error);

    FileBytes(FileBytes&&) noexcept = default;
    FileBytes& operator=(FileBytes&&) noexcept = default;
    FileBytes(const FileBytes&) = delete;
    FileBytes& operator=(const FileBytes&) = delete;

    std::span<const std::byte> bytes() const { return m_bytes; }

private:
    explicit FileBytes(std::vector<std::byte> bytes) : m_bytes(std::move(bytes)) {}

    std::vector<std::byte> m_bytes;
};

}  // namespace host
