// The library's terminate handler, for the Windows build.
//
// The run-time's default handler prints the type and message of an uncaught exception, and so
// links its demangler and formatted output: most of a stripped DLL's code. The run-time reaches
// it by two names: the handler variable, which starts out holding it, and the default that
// std::set_terminate(nullptr) restores. Defining both here keeps the run-time's definitions out
// of the link. An uncaught exception in the library (the engine catches its own) then aborts
// without a message.
#include <cxxabi.h>

#include <cstdlib>
#include <exception>

namespace {

[[noreturn]] void AbortOnTerminate() noexcept {
    std::abort();
}

}  // namespace

namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = AbortOnTerminate;
}  // namespace __cxxabiv1

namespace __gnu_cxx {
void __verbose_terminate_handler() {
    AbortOnTerminate();
}
}  // namespace __gnu_cxx
