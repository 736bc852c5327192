// regsvr: registers or unregisters a library by calling its DllRegisterServer or
// DllUnregisterServer, as the platform's registration tool does, against a host hive.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/library_loader.h"
#include "platform/windows_api.h"
#include "registrar/hresult.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/hresult_text.h"
#include "tools/common/utf8.h"

namespace {

// Exit statuses.
constexpr int kSucceeded = 0;
constexpr int kBadArguments = 1;
constexpr int kLoadFailed = 3;
constexpr int kEntryPointMissing = 4;
constexpr int kCallFailed = 5;

constexpr char kUsage[] =
    "Usage: regsvr [/u] [/s] [--hive PATH] LIBRARY\n"
    "\n"
    "Loads LIBRARY, calls its DllRegisterServer (with /u: DllUnregisterServer), unloads it and\n"
    "saves the hive. /s prints nothing; -u and -s are accepted too. The hive is PATH from\n"
    "--hive, else the file named by TARVON_HIVE, else registry.reg in the current directory.\n"
    "\n"
    "Exit status: 0 success, 1 bad arguments, 3 LIBRARY could not be loaded, 4 the entry point\n"
    "is missing, 5 the call failed.\n";

struct Options {
    bool unregister = false;
    bool silent = false;
    std::optional<std::string> hive;
    std::string library;
};

bool Parse(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "/u" || argument == "-u" || argument == "/U" || argument == "-U") {
            options.unregister = true;
        } else if (argument == "/s" || argument == "-s" || argument == "/S" || argument == "-S") {
            options.silent = true;
        } else if (tools::TakeOptionValue(arguments, i, "--hive", options.hive, error)) {
        } else if (tools::IsOption(argument) || (argument.size() == 2 && argument[0] == '/')) {
            error = "unknown option '" + argument + "'";
        } else if (!options.library.empty()) {
            error = "only one LIBRARY may be given";
        } else {
            options.library = argument;
        }
    }
    if (error.empty() && options.library.empty()) {
        error = "no LIBRARY given";
    }
    return error.empty();
}

// True when path holds a Windows image, whose code cannot run on this host.
bool IsWindowsImage(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[2] = {};
    const bool windows = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    std::fclose(file);
    return windows;
}

// Loads the library, calls the entry point and unloads the library again; the exit status.
int CallEntryPoint(const Options& options, const char* entryPoint) {
    const std::basic_string<WCHAR> library = tools::FromUtf8(options.library);
    HMODULE module = LoadLibraryW(library.c_str());
    if (module == nullptr) {
        const HRESULT failure = Core::HresultFromLastError();
        if (!options.silent) {
            if (IsWindowsImage(options.library)) {
                std::fprintf(stderr,
                             "regsvr: %s is a Windows library: its code cannot run on this host.\n"
                             "Apply its registration script with: regscript %s --resource "
                             "REGISTRY:101 %s\n",
                             options.library.c_str(),
                             options.unregister ? "unregister" : "register",
                             options.library.c_str());
            } else {
                const std::string reason = host::LastLibraryLoadMessage();
                std::fprintf(stderr, "regsvr: LoadLibrary(\"%s\") failed: %s%s%s\n",
                             options.library.c_str(), tools::DescribeHresult(failure).c_str(),
                             reason.empty() ? "" : ": ", reason.c_str());
            }
        }
        return kLoadFailed;
    }
    using EntryPoint = HRESULT(STDAPICALLTYPE*)();
    const auto call = reinterpret_cast<EntryPoint>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, entryPoint)));
    if (call == nullptr) {
        FreeLibrary(module);
        if (!options.silent) {
            std::fprintf(stderr, "regsvr: the entry point %s was not found in %s.\n", entryPoint,
                         options.library.c_str());
        }
        return kEntryPointMissing;
    }
    const HRESULT result = call();
    FreeLibrary(module);
    if (FAILED(result)) {
        if (!options.silent) {
            std::fprintf(stderr, "%s in %s failed.\nReturn code was: 0x%08X\n", entryPoint,
                         options.library.c_str(), static_cast<unsigned>(result));
        }
        return kCallFailed;
    }
    if (!options.silent) {
        std::printf("%s in %s succeeded.\n", entryPoint, options.library.c_str());
    }
    return kSucceeded;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "/?")) {
        std::fputs(kUsage, stdout);
        return kSucceeded;
    }
    Options options;
    std::string error;
    if (!Parse(arguments, options, error)) {
        std::fprintf(stderr, "regsvr: %s\nTry 'regsvr --help'.\n", error.c_str());
        return kBadArguments;
    }

    std::optional<tools::HiveSession> hive = tools::HiveSession::Open(
        tools::ResolveHivePath(options.hive), host::HiveLock::Mode::Exclusive, error);
    if (!hive) {
        std::fprintf(stderr, "regsvr: %s\n", error.c_str());
        return kBadArguments;
    }
    const int status =
        CallEntryPoint(options, options.unregister ? "DllUnregisterServer" : "DllRegisterServer");
    // The registry keeps what the library did, also when its call failed.
    if (!hive->Save(error)) {
        std::fprintf(stderr, "regsvr: %s\n", error.c_str());
        return status == kSucceeded ? kBadArguments : status;
    }
    return status;
}
