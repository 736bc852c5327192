// The three forms of a plan: a registry editor file, JSON, and a WiX source fragment.
#pragma once

#include <optional>
#include <string>

#include "tools/plan/registry_changes.h"

namespace plan {

// What a plan says besides its changes.
struct PlanHeader {
    // The library (or script) and what was called: "DllRegisterServer", "register", ...
    std::string library;
    std::string entry;
    // What the call returned; nothing when it did not return.
    std::optional<HRESULT> result;
};

// What a WiX fragment needs to know.
struct WixOptions {
    std::string group = "Registration";
    std::string directory = "INSTALLDIR";
    // The File Id that the module path becomes, as [#FILE].
    std::string file;
    // The module's path as the library saw it; every occurrence in a value becomes [#FILE].
    // Empty: none.
    std::u16string modulePath;
    // Components get Win64="yes" (an x64 image).
    bool win64 = false;
};

// True when text is an identifier as WiX takes one: a letter or an underscore, then letters,
// digits, underscores and periods, at most 72 characters.
bool IsWixIdentifier(const std::string& text);

// name made a WiX identifier: every other character becomes an underscore, and an underscore
// goes in front when it starts with neither a letter nor an underscore.
std::string MakeWixIdentifier(const std::string& name);

// The changes in the registry editor's format ("Windows Registry Editor Version 5.00"), lines
// ended by lineEnd: "[-KEY]" for a key deleted, "[KEY]" sections with the values set (a new key
// without values gets an empty one), "name"=- for a value deleted. False with error when a name
// holds a CR or LF, which the format cannot carry.
bool FormatRegPlan(const RegistryChanges& changes, std::u16string_view lineEnd,
                   std::u16string& text, std::string& error);

// The changes as a JSON object, in UTF-8 with LF line ends.
std::string FormatJsonPlan(const PlanHeader& header, const RegistryChanges& changes);

// The changes as a WiX source fragment in UTF-8 with LF line ends. False with error for what an
// installer's Registry table cannot hold: a type other than text, expandable text, a list of
// texts, a number or binary; and characters that XML cannot carry.
bool FormatWixPlan(const WixOptions& options, const RegistryChanges& changes, std::string& text,
                   std::string& error);

}  // namespace plan
