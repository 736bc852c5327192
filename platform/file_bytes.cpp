// Reading a whole file into memory.
#include "platform/file_bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <new>

#include "platform/unique_fd.h"

namespace host {

namespace {

// The Windows error for an errno value of open(2).
LONG OpenError(int error) {
    // Errors without a case of their own, such as EMFILE or ELOOP, are reported as access denied
    // too.
    switch (error) {
        case ENOENT:
            return ERROR_FILE_NOT_FOUND;
        case ENOTDIR:
            return ERROR_PATH_NOT_FOUND;
        case ENAMETOOLONG:
            return ERROR_BAD_PATHNAME;
        case ENOMEM:
            return ERROR_NOT_ENOUGH_MEMORY;
        default:
            return ERROR_ACCESS_DENIED;
    }
}

}  // namespace

std::optional<FileBytes> FileBytes::Read(const std::string& path, LONG* error) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        *error = OpenError(errno);
        return std::nullopt;
    }
    struct stat status {};
    // open succeeds on a directory with O_RDONLY, so the type is checked here, on the descriptor,
    // which stays on the same file even if the path is renamed meanwhile.
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    if (status.st_size == 0) {
        *error = ERROR_BAD_EXE_FORMAT;
        return std::nullopt;
    }
    std::vector<std::byte> bytes;
    try {
        // A size above max_size() would make resize throw std::length_error, which the handler
        // below does not catch; throwing bad_alloc gives both cases the same error.
        if (static_cast<std::uintmax_t>(status.st_size) > bytes.max_size()) {
            throw std::bad_alloc();
        }
        bytes.resize(static_cast<std::size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return std::nullopt;
    }
    // A file that shrank since fstat is taken as it is now.
    std::size_t filled = 0;
    // read may return less than asked, so each round continues at filled. A file that grew since
    // fstat is cut at the size seen then.
    while (filled < bytes.size()) {
        const ssize_t got = ::read(file.get(), bytes.data() + filled, bytes.size() - filled);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            *error = ERROR_READ_FAULT;
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    // If 4096 bytes were expected and 1000 came, the 3096 zeros left by the first resize are
    // dropped.
    if (filled < bytes.size()) {
        bytes.resize(filled);
        bytes.shrink_to_fit();
    }
    // Reached when the file was truncated to nothing after the size check above.
    if (bytes.empty()) {
        *error = ERROR_BAD_EXE_FORMAT;
        return std::nullopt;
    }
    return FileBytes(std::move(bytes));
}

}  // namespace host
