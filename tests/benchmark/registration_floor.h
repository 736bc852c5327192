// The floor under one registration and one unregistration of the library's event-source script:
// the library's script got from memory as the engine gets it (the library loaded as data, its
// resource found, loaded and sized, the library freed after the registry calls), and the registry
// calls the engine makes for it, in the same order and with the same arguments, made directly;
// nothing else. Whatever the library does beyond those calls (learning its own file name,
// converting and expanding the text, reading tokens, comparing keywords) is its overhead over the
// floor.
//
// A RegistrationFloor owns a copy of the script's bytes, taken once from the library's resource
// to check that it is the script the floor stands for.
#pragma once

#include <memory>
#include <string>

#include "platform/windows/windows_api.h"

namespace bench {

class RegistrationFloor {
public:
    // Takes the script from resource resourceName of type resourceType of the library at
    // modulePath, which the values also name as the library's file; each call gets it again from
    // there (resourceName and resourceType must outlive the floor). Null with error set when the
    // library or its resource cannot be loaded.
    static std::unique_ptr<RegistrationFloor> Open(std::basic_string<WCHAR> modulePath,
                                                   LPCWSTR resourceName, LPCWSTR resourceType,
                                                   std::string& error);
    RegistrationFloor(const RegistrationFloor&) = delete;
    RegistrationFloor& operator=(const RegistrationFloor&) = delete;

    // The script's bytes as the library's resource holds them.
    const std::string& Script() const { return m_script; }

    // The calls of one registration: ERROR_SUCCESS or the first failure.
    LONG Register();
    // The calls of one unregistration: ERROR_SUCCESS or the first failure.
    LONG Unregister();

private:
    RegistrationFloor(std::string script, std::basic_string<WCHAR> modulePath, LPCWSTR resourceName,
                      LPCWSTR resourceType);

    // Gets the script from the library's resource as the engine does, then makes calls with the
    // library still loaded as data; ERROR_SUCCESS or the first failure.
    template <typename Calls>
    LONG WithScript(Calls calls);

    LONG RegisterCalls();
    LONG UnregisterCalls();

    std::string m_script;
    std::basic_string<WCHAR> m_modulePath;
    LPCWSTR m_resourceName;
    LPCWSTR m_resourceType;
};

}  // namespace bench
