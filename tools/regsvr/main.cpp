// regsvr: registers or unregisters a library by calling its DllRegisterServer or
// DllUnregisterServer, as the platform's registration tool does, against a host hive. A host
// library (the twin) is loaded as code; a Windows DLL runs under the Windows-image runner.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pe_runner/pe_library.h"
#include "platform/images/library_loader.h"
#include "platform/windows/windows_api.h"
#include "registrar/hresult.h"
#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/hresult_text.h"
#include "tools/common/tool_version.h"
#include "tools/common/utf8.h"
#include "tools/common/windows_path.h"
#include "tools/plan/image_machine.h"
#include "tools/plan/plan_output.h"

namespace {

// Exit statuses.
constexpr int kSucceeded = 0;
// Unlike regscript, where wrong usage is 2, this tool uses 1 for it.
constexpr int kBadArguments = 1;
constexpr int kHiveUnusable = 2;
constexpr int kLoadFailed = 3;
constexpr int kEntryPointMissing = 4;
// Also returned when the call succeeded but the hive could not be saved or the plan could not be
// written.
constexpr int kCallFailed = 5;

// Ends with a heading on purpose: main prints plan::kPlanOptionsHelp right after it.
constexpr char kUsage[] =
    "Usage: regsvr [/u] [/s] [--hive PATH] [--as WINDOWS_PATH] [--preferred-base] LIBRARY\n"
    "       regsvr --plan [--format reg|json|wix] [--output FILE] [/u] [--hive PATH]\n"
    "              [--as WINDOWS_PATH] [--preferred-base] LIBRARY\n"
    "       regsvr --help | --version\n"
    "\n"
    "Loads LIBRARY, calls its DllRegisterServer (with /u: DllUnregisterServer), unloads it and\n"
    "saves the hive; the success line is printed once the hive is saved. /s prints nothing but\n"
    "the hive's errors; -u and -s are accepted too. The hive is PATH from --hive, else the file\n"
    "named by TARVON_HIVE, else registry.reg in the current directory; a hive that does not\n"
    "exist yet is started empty (a plan only reads the hive, which must exist).\n"
    "\n"
    "A Windows DLL runs by CPU emulation, its imports served by this host's registry. With\n"
    "--as it sees WINDOWS_PATH as its own file name, an absolute Windows path (a drive letter\n"
    "and a backslash, or \\\\server\\share\\; for example\n"
    "'C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll'), so the hive holds what an\n"
    "installer on Windows would write; without it, its path on this host. It is loaded away\n"
    "from its preferred base, as address-space layout randomisation loads it; with\n"
    "--preferred-base at that base. Its process's program is\n"
    "C:\\Windows\\System32\\regsvr32.exe. A host library is loaded as code and must not be\n"
    "given --as or --preferred-base.\n"
    "\n"
    "Exit status:\n"
    "  0  success: the call succeeded and the hive is saved (with --plan: the plan written)\n"
    "  1  bad arguments\n"
    "  2  the hive cannot be read, locked or parsed; the call did not run\n"
    "  3  LIBRARY could not be loaded\n"
    "  4  the entry point is missing\n"
    "  5  the call failed (the hive keeps what it and its roll-back left), or its result could\n"
    "     not be saved (the hive is then as it was; with --plan: the plan could not be written)\n"
    "\n"
    "--plan makes the call on the hive in memory and saves nothing: the hive is not changed and\n"
    "no file appears beside it but the --output FILE. It prints what the call changed and exits\n"
    "as the call would; after a failed call the plan shows what the call and its roll-back left.\n"
    "Options of --plan:\n";

// The parsed command line. Parse fills it and checks the combinations; after that it is only read.
struct Options {
    bool unregister = false;
    bool silent = false;
    std::optional<std::string> hive;
    // The value of --as. When unset, a Windows DLL is loaded without a presented path and the plan
    // uses the library's absolute path on this host.
    std::optional<std::string> presentedAs;
    bool preferredBase = false;
    std::string library;
    bool plan = false;
    plan::PlanOptions planOptions;
    // Remembers that some plan option was seen, so that Parse can refuse it without --plan
    // whatever the order of the two.
    bool planOptionGiven = false;
};

// True when path holds a Windows image ("MZ"), which runs under the Windows-image runner.
bool IsWindowsImage(const std::string& path) {
    // A file that cannot be opened counts as no Windows image, so CallEntryPoint sends it to
    // CallHostLibrary, where the loader's own message explains the failure.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    char magic[2] = {};
    // A file shorter than two bytes fails the count test and is not taken for an image.
    const bool windows = std::fread(magic, 1, 2, file) == 2 && magic[0] == 'M' && magic[1] == 'Z';
    std::fclose(file);
    return windows;
}

// True when path is a readable file that is no Windows image: a host library, run as code.
bool IsHostFile(const std::string& path) {
    // Not simply the opposite of IsWindowsImage: for a file that cannot be opened both are false.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return false;
    }
    std::fclose(file);
    return !IsWindowsImage(path);
}

// Takes the arguments in any order and then checks them together. Each later check runs only while
// error is empty, so the first problem found is the one reported.
bool Parse(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        if (argument == "/u" || argument == "-u" || argument == "/U" || argument == "-U") {
            options.unregister = true;
        } else if (argument == "/s" || argument == "-s" || argument == "/S" || argument == "-S") {
            options.silent = true;
        } else if (tools::TakeOptionValue(arguments, i, "--hive", options.hive, error)) {
        } else if (tools::TakeOptionValue(arguments, i, "--as", options.presentedAs, error)) {
        } else if (argument == "--plan") {
            options.plan = true;
        } else if (plan::TakePlanOption(arguments, i, options.planOptions, error)) {
            options.planOptionGiven = true;
        } else if (argument == "--preferred-base") {
            options.preferredBase = true;
        } else if (tools::IsOption(argument) || (argument.size() == 2 && argument[0] == '/')) {
            // A slash starts an option only in a two-character argument: "/x" is refused here,
            // while "/tmp/a.so" goes on to be the library path.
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
    // Checked after the loop because --plan may come after the options that need it.
    if (error.empty() && options.planOptionGiven && !options.plan) {
        error = "--format, --output and the --wix options need --plan";
    }
    if (error.empty() && options.presentedAs &&
        !tools::IsAbsoluteWindowsPath(*options.presentedAs)) {
        error = "--as takes an absolute Windows path (C:\\... or \\\\server\\share\\...), not '" +
                *options.presentedAs + "'";
    }
    // A library that cannot be opened passes this check and the next one, so it ends as a load
    // failure with status 3 and not as bad arguments with status 1.
    if (error.empty() && options.presentedAs && IsHostFile(options.library)) {
        error = "--as applies to a Windows DLL only, and " + options.library + " is none";
    }
    if (error.empty() && options.preferredBase && IsHostFile(options.library)) {
        error =
            "--preferred-base applies to a Windows DLL only, and " + options.library + " is none";
    }

    return error.empty();
}

// Reports a call of entryPoint that returned result when it failed; the exit status. Success is
// reported once what the call did is saved.
int ReportResult(const Options& options, const char* entryPoint, HRESULT result,
                 std::optional<HRESULT>& returned) {
    // Set for success and failure alike. It stays empty when no HRESULT came back, which is how
    // the plan header tells the two cases apart.
    returned = result;
    // Standard error gets the failure unless /s is given; the status is the same either way.
    if (FAILED(result)) {
        if (!options.silent) {
            std::fprintf(stderr, "%s in %s failed.\nReturn code was: %s\n", entryPoint,
                         options.library.c_str(), tools::DescribeHresult(result).c_str());
        }
        return kCallFailed;
    }
    return kSucceeded;
}

// True when a call that ended with status ran the entry point, so that what it did is to be kept.
bool EntryPointRan(int status) {
    // Tested by exclusion, so a failed call counts as run: it may have changed the registry before
    // it failed, and those changes are kept. Only the two statuses given before any call are left
    // out.
    return status != kLoadFailed && status != kEntryPointMissing;
}

void ReportMissingEntryPoint(const Options& options, const char* entryPoint) {
    if (!options.silent) {
        std::fprintf(stderr, "regsvr: the entry point %s was not found in %s.\n", entryPoint,
                     options.library.c_str());
    }
}

// Loads a host library as code, calls the entry point and unloads the library; the exit status.
int CallHostLibrary(const Options& options, const char* entryPoint,
                    std::optional<HRESULT>& returned) {
    const std::basic_string<WCHAR> library = tools::FromUtf8(options.library);
    HMODULE module = LoadLibraryW(library.c_str());
    if (module == nullptr) {
        // Taken before anything else is called, since a later call could overwrite the thread's
        // last error.
        const HRESULT failure = Core::HresultFromLastError();
        if (!options.silent) {
            const std::string reason = host::LastLibraryLoadMessage();
            std::fprintf(stderr, "regsvr: LoadLibrary(\"%s\") failed: %s%s%s\n",
                         options.library.c_str(), tools::DescribeHresult(failure).c_str(),
                         reason.empty() ? "" : ": ", reason.c_str());
        }
        return kLoadFailed;
    }
    using EntryPoint = HRESULT(STDAPICALLTYPE*)();
    // The step through void (*)() avoids the compiler's warning about casting between unlike
    // function types. EntryPoint has to match the real signature: no parameters, an HRESULT
    // returned, the platform's calling convention.
    const auto call = reinterpret_cast<EntryPoint>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, entryPoint)));
    if (call == nullptr) {
        // The library is unloaded on this path too, so each successful load has its FreeLibrary.
        FreeLibrary(module);
        ReportMissingEntryPoint(options, entryPoint);
        return kEntryPointMissing;
    }
    const HRESULT result = call();
    // The result is a plain number and stays valid after the unload. Unloading comes before the
    // caller saves, so registry changes made by the library's shut-down code are saved as well.
    FreeLibrary(module);
    return ReportResult(options, entryPoint, result, returned);
}

// Runs a Windows DLL under the Windows-image runner: start-up, the entry point, shut-down; the
// exit status. A run that the runner has to stop (a crash, an unimplemented import) is a failed
// call, reported with the runner's words.
int CallWindowsLibrary(const Options& options, const char* entryPoint,
                       std::optional<HRESULT>& returned) {
    pe_runner::LoadOptions load;
    if (options.presentedAs) {
        load.presentedPath = tools::FromUtf8(*options.presentedAs);
    }
    // Parse has refused --as and --preferred-base for a readable host library, so both settings
    // reach only the runner.
    load.atPreferredBase = options.preferredBase;
    std::string error;
    const std::unique_ptr<pe_runner::PeLibrary> library =
        pe_runner::PeLibrary::Load(options.library, load, error);
    if (library == nullptr) {
        if (!options.silent) {
            std::fprintf(stderr, "regsvr: LoadLibrary(\"%s\") failed: %s\n",
                         options.library.c_str(), error.c_str());
        }
        return kLoadFailed;
    }
    // Looked up before the call, so that a missing export gives status 4 and is not mistaken for a
    // call that failed.
    if (!library->HasExport(entryPoint)) {
        ReportMissingEntryPoint(options, entryPoint);
        return kEntryPointMissing;
    }
    std::uint64_t result = 0;
    // False means the runner had to stop the call, so there is no HRESULT: returned stays empty,
    // and error holds the reason.
    if (!library->CallExport(entryPoint, result, error)) {
        if (!options.silent) {
            std::fprintf(stderr, "%s in %s failed: %s\n", entryPoint, options.library.c_str(),
                         error.c_str());
        }
        return kCallFailed;
    }
    // A failed shut-down makes the whole call a failure, even when the entry point returned
    // success; returned stays empty then as well.
    if (!library->Unload(error)) {
        if (!options.silent) {
            std::fprintf(stderr, "regsvr: unloading %s failed: %s\n", options.library.c_str(),
                         error.c_str());
        }
        return kCallFailed;
    }
    // An HRESULT is the low 32 bits of the 64-bit result, and the upper half has no meaning for
    // it. The mask turns 0x0000000180004005 into 0x80004005, which as an HRESULT is negative and
    // so a failure.
    return ReportResult(options, entryPoint, static_cast<HRESULT>(result & 0xFFFFFFFFu), returned);
}

int CallEntryPoint(const Options& options, const char* entryPoint,
                   std::optional<HRESULT>& returned) {
    // The file's first bytes decide, not its name or extension.
    return IsWindowsImage(options.library) ? CallWindowsLibrary(options, entryPoint, returned)
                                           : CallHostLibrary(options, entryPoint, returned);
}

// The call made as a plan (--plan): on the hive in memory, nothing saved, the plan written.
int PlanCall(const Options& options, const char* entryPoint) {
    std::string error;
    // Begin has to come before the library is loaded, because its start-up code may already touch
    // the registry.
    std::optional<plan::PlanRun> run =
        plan::PlanRun::Begin(tools::ResolveHivePath(options.hive), error);
    if (!run) {
        std::fprintf(stderr, "regsvr: %s\n", error.c_str());
        return kHiveUnusable;
    }
    plan::PlanHeader header{options.library, entryPoint, std::nullopt};
    // The call writes its HRESULT straight into the header, which End then puts into the plan.
    const int status = CallEntryPoint(options, entryPoint, header.result);
    if (!EntryPointRan(status)) {
        // Without a call there is nothing to show, so the run is dropped without End and no plan
        // is written.
        return status;
    }
    const std::string presented =
        options.presentedAs.value_or(std::filesystem::absolute(options.library).string());
    plan::WixOptions wix;
    wix.modulePath = tools::FromUtf8(presented);
    wix.win64 = plan::IsX64Image(options.library);
    // A Windows path is cut at its last backslash by hand, because std::filesystem splits by the
    // host's rules: C:\Tarvon\a.dll gives a.dll. Without --as the host's own path rules apply.
    const std::string fileName = options.presentedAs
                                     ? presented.substr(presented.find_last_of('\\') + 1)
                                     : std::filesystem::path(options.library).filename().string();
    if (!run->End(options.planOptions, header, wix, fileName, error)) {
        std::fprintf(stderr, "regsvr: %s\n", error.c_str());
        // A plan that could not be written outweighs the result of the call.
        return kCallFailed;
    }
    // A failed call still returns 5 here, after its plan has been written.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Help and version count only as the sole argument. Next to others, "/?" reaches Parse and is
    // refused there as an unknown option.
    if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "/?")) {
        std::fputs(kUsage, stdout);
        std::fputs(plan::kPlanOptionsHelp, stdout);
        return kSucceeded;
    }
    if (arguments.size() == 1 && arguments[0] == "--version") {
        tools::PrintVersion("regsvr");
        return kSucceeded;
    }
    Options options;
    std::string error;
    if (!Parse(arguments, options, error)) {
        std::fprintf(stderr, "regsvr: %s\nTry 'regsvr --help'.\n", error.c_str());
        return kBadArguments;
    }

    const char* const entryPoint = options.unregister ? "DllUnregisterServer" : "DllRegisterServer";
    // Branches off before the hive is opened for writing, since a plan needs no exclusive session.
    if (options.plan) {
        return PlanCall(options, entryPoint);
    }
    // Opened before the library is loaded, so that code run at load time finds the registry, and
    // held locked until the result is saved.
    std::optional<tools::HiveSession> hive = tools::HiveSession::Open(
        tools::ResolveHivePath(options.hive), host::HiveLock::Mode::Exclusive, error);
    if (!hive) {
        std::fprintf(stderr, "regsvr: %s\n", error.c_str());
        return kHiveUnusable;
    }
    // Only the plan uses this value; here the status tells enough.
    std::optional<HRESULT> returned;
    const int status = CallEntryPoint(options, entryPoint, returned);
    if (!EntryPointRan(status)) {
        // Leaves without saving: the entry point did not run, so the hive file stays as it was.
        return status;
    }
    // The registry keeps what the library did, also when its call failed.
    if (!hive->Save(error)) {
        // Printed even with /s, which silences the library's messages but not the hive's errors.
        std::fprintf(stderr, "regsvr: what %s in %s did could not be saved: %s\n", entryPoint,
                     options.library.c_str(), error.c_str());
        return kCallFailed;
    }
    // Reported only now, so that the success line also means the hive is saved.
    if (status == kSucceeded && !options.silent) {
        std::printf("%s in %s succeeded.\n", entryPoint, options.library.c_str());
    }
    return status;
}
