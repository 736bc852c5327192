// The floor under one registration and one unregistration of the library's event-source script:
// the registry calls the engine makes for it, in the same order and with the same arguments, made
// directly, plus one pread of the script's bytes from the library file. Whatever the library does
// beyond this (finding and reading its resource, converting and expanding the text, reading
// tokens, comparing keywords) is its overhead over the floor.
//
// A RegistrationFloor owns the open library file and the buffer the script is read into.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/windows/windows_api.h"

namespace bench {

class RegistrationFloor {
public:
    // Reads scriptBytes bytes at offset of file on every call; the values name modulePath as the
    // library's file. Null with error set when the file cannot be opened.
    static std::unique_ptr<RegistrationFloor> Open(const std::filesystem::path& file, off_t offset,
                                                   std::size_t scriptBytes,
                                                   std::basic_string<WCHAR> modulePath,
                                                   std::string& error);
    ~RegistrationFloor();
    RegistrationFloor(const RegistrationFloor&) = delete;
    RegistrationFloor& operator=(const RegistrationFloor&) = delete;

    // The calls of one registration: ERROR_SUCCESS or the first failure.
    LONG Register();
    // The calls of one unregistration: ERROR_SUCCESS or the first failure.
    LONG Unregister();

private:
    RegistrationFloor(int fd, off_t offset, std::size_t scriptBytes,
                      std::basic_string<WCHAR> modulePath);
    // Reads the script's bytes: ERROR_SUCCESS, or ERROR_READ_FAULT when fewer came.
    LONG ReadScript();

    int m_fd;
    off_t m_offset;
    std::vector<char> m_script;
    std::basic_string<WCHAR> m_modulePath;
};

}  // namespace bench
