/*
 * Decides whether an image's import can be bound, and words the reason when it cannot.
 * ResolveImport goes from DLL to exported function to the runner's own definition, and the first
 * failed step ends it. It writes resolved only on success and refusal only on failure.
 */
#include "pe_runner/system/import_binding.h"

#include <algorithm>

#include "pe_runner/system/export_catalogue.h"

namespace pe_runner {

// The major version is in the high bits, so the greatest number is the newest version, and the
// strictest of the three wins.
WindowsVersion OldestWindows(const PeImage& image) {
    return std::max({image.OperatingSystemVersion(), image.SubsystemVersion(), kFirstX64Windows});
}

// 0x0601 gives "6.1" and 0x0A00 gives "10.0".
std::string WindowsVersionText(WindowsVersion version) {
    return std::to_string(version >> 8) + "." + std::to_string(version & 0xFF);
}

bool ResolveImport(const ImageImport& import, WindowsVersion oldest, ResolvedImport& resolved,
                   std::string& refusal) {
    const CatalogueDll* dll = FindCatalogueDll(import.dll);
    std::string function =
        import.byOrdinal ? "#" + std::to_string(import.ordinal) : import.function;
    const std::string name = import.dll + "!" + function;
    if (dll == nullptr) {
        refusal = name + ": " + import.dll +
                  " is no system DLL the runner knows, and the runner loads no other DLL";
        return false;
    }
    if (import.byOrdinal) {
        const std::optional<std::string_view> named = FunctionAtOrdinal(*dll, import.ordinal);
        if (!named) {
            refusal = name + ": " + import.dll +
                      " exports no function by this ordinal, so Windows refuses to load the image";
            return false;
        }
        // From here an import by ordinal is treated like one by name, since FindImport searches by
        // name; messages still show the ordinal, as name was built earlier.
        function = *named;
    } else if (!Exports(*dll, function)) {
        refusal = name + ": " + import.dll +
                  " exports no such function, so Windows refuses to load the image";
        return false;
    }
    const ImportDefinition* definition = FindImport(import.dll, function);
    // A function first exported by the oldest admitted version passes: with oldest 0x0601, a since
    // of 0x0601 is accepted and 0x0602 refused.
    if (definition != nullptr && definition->since > oldest) {
        refusal = name + ": first exported by Windows " + WindowsVersionText(definition->since) +
                  ", newer than Windows " + WindowsVersionText(oldest) +
                  ", the oldest the image's header admits, so Windows " +
                  WindowsVersionText(oldest) + " refuses to load the image";
        return false;
    }
    if (definition == nullptr) {
        refusal = name +
                  ": the runner does not serve this function (Windows would load the image; the "
                  "runner cannot run it)";
        return false;
    }
    resolved.function = std::move(function);
    resolved.definition = definition;
    return true;
}

}  // namespace pe_runner
