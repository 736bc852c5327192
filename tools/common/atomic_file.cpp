#include "tools/common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/runtime/unique_fd.h"

namespace tools {

namespace {

std::string Failure(const std::filesystem::path& path, std::string_view what) {
    return path.string() + ": " + std::string(what) + ": " + std::generic_category().message(errno);
}

bool WriteAll(int file, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(file, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                         std::string& error) {
    const std::filesystem::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
    struct stat existing {};
    const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? existing.st_mode & 07777 : 0666;
    host::UniqueFd file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!file.valid()) {
        error = Failure(temporary, "cannot create the file");
        return false;
    }
    const auto fail = [&](std::string_view what) {
        error = Failure(temporary, what);
        ::unlink(temporary.c_str());
        return false;
    };
    // A file replaced keeps its mode whatever the umask says.
    if (existing.st_mode != 0 && ::fchmod(file.get(), mode) != 0) {
        return fail("cannot set the file's mode");
    }
    if (!WriteAll(file.get(), bytes)) {
        return fail("cannot write the file");
    }
    if (::fsync(file.get()) != 0) {
        return fail("cannot flush the file");
    }
    if (file.Close() != 0) {
        return fail("cannot close the file");
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        error = Failure(path, "cannot replace the file");
        ::unlink(temporary.c_str());
        return false;
    }
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    const host::UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (directory.valid()) {
        ::fsync(directory.get());
    }
    return true;
}

std::string EncodeRegistryEditorFile(std::u16string_view text) {
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + text.size() * 2);
    for (const char16_t unit : text) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    }
    return bytes;
}

}  // namespace tools
