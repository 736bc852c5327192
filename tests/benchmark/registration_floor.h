// The floor under one registration and one unregistration of the library's event-source script:
// the registry calls the engine makes for it, in the same order and with the same arguments, made
// directly, and nothing else. The engine reads the script from memory, where its resource lies,
// so getting the script costs no call: the floor holds it in memory and makes no call the engine
// does not make. Whatever the library does beyond the registry calls (loading itself as data and
// finding its resource, converting and expanding the text, reading tokens, comparing keywords)
// is its overhead over the floor.
//
// A RegistrationFloor owns a copy of the script's bytes, taken once from the library's resource.
#pragma once

#include <memory>
#include <string>

#include "platform/windows/windows_api.h"

namespace bench {

class RegistrationFloor {
public:
    // Takes the script from resource resourceName of type resourceType of the library at
    // modulePath, which the values also name as the library's file. Null with error set when the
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
    RegistrationFloor(std::string script, std::basic_string<WCHAR> modulePath);

    std::string m_script;
    std::basic_string<WCHAR> m_modulePath;
};

}  // namespace bench
