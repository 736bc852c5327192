// A host library for the tests of the code loader. It appends one line to the file that the
// environment variable TARVON_TEST_LIBRARY_EVENTS names for each of these events:
// "construct" and "destruct" when its static object is constructed and destroyed, and
// "entry REASON HANDLE" for each call of its entry point, with the handle it was given in hex.
// With TARVON_TEST_LIBRARY_REFUSE_ATTACH set, its entry point returns FALSE for
// DLL_PROCESS_ATTACH. Its resources, compiled from test_library.rc, are in its .rsrc section.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/windows/windows_api.h"

asm(".pushsection .rsrc, \"a\"\n"
    ".incbin \"" TARVON_TEST_LIBRARY_RES
    "\"\n"
    ".popsection\n");

namespace {

// Appends line and a line feed to the events file, if one is named.
void Record(const char* line) {
    const char* const path = std::getenv("TARVON_TEST_LIBRARY_EVENTS");
    if (path == nullptr) {
        return;
    }
    const int file = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (file < 0) {
        return;
    }
    char text[64];
    const int length = std::snprintf(text, sizeof(text), "%s\n", line);
    if (length > 0 && ::write(file, text, static_cast<std::size_t>(length)) < 0) {
        std::perror("test library: events file");
    }
    ::close(file);
}

// The library's one static object: records its construction and destruction.
struct LifetimeRecorder {
    LifetimeRecorder() { Record("construct"); }
    ~LifetimeRecorder() { Record("destruct"); }
};

LifetimeRecorder g_recorder;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    char line[64];
    std::snprintf(line, sizeof(line), "entry %u %p", static_cast<unsigned>(reason),
                  static_cast<void*>(instance));
    Record(line);
    return reason == DLL_PROCESS_ATTACH &&
                   std::getenv("TARVON_TEST_LIBRARY_REFUSE_ATTACH") != nullptr
               ? FALSE
               : TRUE;
}

// The handle of this library as its own code finds it.
extern "C" HMODULE TestLibrarySelf() {
    HMODULE self = nullptr;
    GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&TestLibrarySelf), &self);
    return self;
}
