// Reading options of the form "--name VALUE" or "--name=VALUE".
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tools {

// When arguments[index] is option, stores its value in value (moving index past a separate
// value) and returns true; a missing value sets error. Returns false for any other argument.
inline bool TakeOptionValue(const std::vector<std::string>& arguments, std::size_t& index,
                            const std::string& option, std::optional<std::string>& value,
                            std::string& error) {
    const std::string& argument = arguments[index];
    if (argument == option) {
        if (index + 1 == arguments.size()) {
            error = option + " needs a value";
        } else {
            value = arguments[++index];
        }
        return true;
    }
    if (argument.rfind(option + "=", 0) == 0) {
        value = argument.substr(option.size() + 1);
        return true;
    }
    return false;
}

// True for an argument that looks like an option ("-x", "--name"), "-" alone not included.
inline bool IsOption(const std::string& argument) {
    return argument.size() > 1 && argument[0] == '-';
}

}  // namespace tools
