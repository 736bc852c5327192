// Opening files and mapping their bytes.
#include "platform/images/file_bytes.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define TARVON_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVON_ASAN 1
#endif
#endif
#ifdef TARVON_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace host {

namespace {

// The Windows error for an errno value of open(2).
LONG OpenError(int error) {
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

// Widened before multiplying, so that the product is formed in 64 bits: 5 s and 20 ns give
// 5'000'000'020.
std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

// Open and IdentityAt both build identities here, so for an unchanged file the one from stat
// equals the one from fstat. The change time also tells a rewrite whose modification time was set
// back.
FileIdentity IdentityOf(const struct stat& status) {
    return FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                        static_cast<std::uint64_t>(status.st_ino),
                        static_cast<std::uint64_t>(status.st_size), Nanoseconds(status.st_mtim),
                        Nanoseconds(status.st_ctim)};
}

#ifdef TARVON_ASAN
// The bytes from the end of a mapping of size bytes to the end of its last page.
std::size_t TailBytes(std::size_t size) {
    // With 4096-byte pages, a size of 5000 leaves 4096 - 904 = 3192 bytes. The outer remainder
    // turns a full page into 0 when the size is a multiple of the page, as with 8192.
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return (page - size % page) % page;
}
#endif

}  // namespace

std::optional<OpenedFile> OpenedFile::Open(const std::string& path, LONG* error) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        *error = OpenError(errno);
        return std::nullopt;
    }
    struct stat status {};
    if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
        *error = ERROR_ACCESS_DENIED;
        return std::nullopt;
    }
    // Map relies on this check, as mmap refuses a length of 0.
    if (status.st_size == 0) {
        *error = ERROR_BAD_EXE_FORMAT;
        return std::nullopt;
    }
    // Matters where size_t is narrower than 64 bits: it keeps the cast of the size in Map from
    // cutting it.
    if (static_cast<std::uint64_t>(status.st_size) > std::numeric_limits<std::size_t>::max()) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return std::nullopt;
    }
    return OpenedFile{std::move(file), IdentityOf(status)};
}

std::optional<FileIdentity> IdentityAt(const std::string& path) {
    struct stat status {};
    // stat follows symbolic links as open does, so both look at the same target.
    if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) {
        return std::nullopt;
    }
    return IdentityOf(status);
}

std::optional<FileBytes> FileBytes::Map(const OpenedFile& file, LONG* error) {
    const auto size = static_cast<std::size_t>(file.identity.size);
    // The mapping stays valid after the descriptor is closed, so the result may outlive the
    // OpenedFile it came from.
    void* const data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, file.file.get(), 0);
    if (data == MAP_FAILED) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return std::nullopt;
    }
#ifdef TARVON_ASAN
    // The kernel makes the rest of the last page readable and fills it with zeros, so without the
    // poison a read past the end would go unnoticed.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(data) + size, TailBytes(size));
#endif
    return FileBytes(static_cast<const std::byte*>(data), size);
}

// The source is left with a null pointer, at which its destructor returns early, so the mapping is
// released once.
FileBytes::FileBytes(FileBytes&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

FileBytes::~FileBytes() {
    if (m_data == nullptr) {
        return;
    }
    void* const data = const_cast<std::byte*>(m_data);
#ifdef TARVON_ASAN
    // Done while the mapping still exists and over the same range that Map poisoned, so that
    // memory mapped later at this address does not start out poisoned.
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(data) + m_size, TailBytes(m_size));
#endif
    ::munmap(data, m_size);
}

}  // namespace host
