// evtfmt: shows an event of a registered event source as the Event Log's viewers show it, from
// the source key in a host hive and the message tables of the files it names.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "tools/common/command_line.h"
#include "tools/common/hive_session.h"
#include "tools/common/tool_version.h"
#include "tools/common/utf8.h"
#include "tools/evtfmt/event_source.h"
#include "tools/evtfmt/message_format.h"
#include "tools/evtfmt/message_table.h"
#include "tools/evtfmt/path_map.h"

namespace {

// Exit statuses.
constexpr int kShown = 0;
// Also the status when the source itself is not registered; ShowEvent still prints a full report
// then.
constexpr int kDescriptionMissing = 1;
// Returned before anything is written to standard output, for bad arguments as well as for a hive
// that fails to load.
constexpr int kBadArguments = 2;

// The largest value a DWORD holds, so the cast in Check loses nothing. ParseNumber also relies on
// bounds this small to keep its 64-bit arithmetic from overflowing.
constexpr std::uint64_t kMaxEventId = 0xFFFFFFFF;
constexpr std::uint64_t kMaxCategory = 0xFFFF;

constexpr char kUsage[] =
    "Usage: evtfmt [--hive PATH] [--log NAME] [--map WINDOWS_PREFIX=HOST_DIR]...\n"
    "              --source NAME --event ID [--category N] [--] [INSERT...]\n"
    "       evtfmt --help | --version\n"
    "\n"
    "Shows the event ID of the event source NAME with the insertion strings INSERT... as the\n"
    "Event Log's viewers show it. Reads the source key\n"
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\<log>\\<source> (log\n"
    "System unless --log is given) of the hive, loads the files its EventMessageFile and\n"
    "CategoryMessageFile values name (REG_EXPAND_SZ values expanded from the environment;\n"
    "several files separated by ';' are searched in order) as data, and formats the message\n"
    "ID of their message table (and message N for the category) by the insertion rules of the\n"
    "platform's message formatting. The hive is PATH from --hive, else the file named by\n"
    "TARVON_HIVE, else registry.reg in the current directory; it is only read (no write\n"
    "access to its folder is needed), and it must exist.\n"
    "\n"
    "--map reads the message files of a registration made on Windows from this host: a\n"
    "file whose path starts with WINDOWS_PREFIX (an absolute Windows path, compared without\n"
    "regard to case, e.g. 'C:\\Program Files\\Tarvon') is read from HOST_DIR and the rest of\n"
    "its path, backslashes made slashes. It may be given more than once; the longest prefix\n"
    "that matches counts.\n"
    "\n"
    "ID is a decimal number or 0x and hex digits, up to 4294967295; N a category number up to\n"
    "65535 (0 is no category). An INSERT that starts with '-' must follow '--'.\n"
    "\n"
    "Output (UTF-8, LF line ends):\n"
    "  Source: NAME\n"
    "  Event ID: ID\n"
    "  Category: the category's name, (N) when it has none, None for 0 (only with --category)\n"
    "  Description:\n"
    "  the formatted text, on as many lines as it has\n"
    "When the description cannot be found, the text says so as Event Viewer does, followed\n"
    "by the insertion strings, one a line, and by a line saying so when a message file was\n"
    "read but lacks the message.\n"
    "\n"
    "Exit status: 0 shown, 1 the description cannot be found (the source is not registered,\n"
    "the message files cannot be read or lack the message; the reasons go to standard error),\n"
    "2 bad arguments or a hive that cannot be read.\n";

// The arguments as Parse sorts them, still unchecked UTF-8 text. The optionals keep an option that
// was not given apart from one given an empty value, which Check reports in its own way.
struct Options {
    std::optional<std::string> hive;
    std::optional<std::string> log;
    std::optional<std::string> source;
    std::optional<std::string> event;
    std::optional<std::string> category;
    std::vector<std::string> maps;
    std::vector<std::string> insertions;
};

// True when one of options comes before any "--".
bool Wants(const std::vector<std::string>& arguments, std::initializer_list<const char*> options) {
    // Compares whole arguments without knowing which of them are values, so "--source --help" asks
    // for help too. After "--" the same word is an insertion string.
    for (const std::string& argument : arguments) {
        if (argument == "--") {
            return false;
        }
        for (const char* option : options) {
            if (argument == option) {
                return true;
            }
        }
    }
    return false;
}

// Sorts the arguments into options, stopping at the first error, and is true only when no error
// was set. On success source and event are filled, which Check depends on when it dereferences
// them.
bool Parse(const std::vector<std::string>& arguments, Options& options, std::string& error) {
    bool optionsEnded = false;
    // TakeOptionValue gets the index i itself, as an option's value may be an argument of its own.
    for (std::size_t i = 0; i < arguments.size() && error.empty(); ++i) {
        const std::string& argument = arguments[i];
        // A fresh optional for each argument, because --map may be repeated and each value goes to
        // the list, while the other options have one field each.
        std::optional<std::string> map;
        if (optionsEnded) {
            // Tested first, so that after "--" everything is an insertion string, whether it
            // starts with '-' or is a second "--".
            options.insertions.push_back(argument);
        } else if (argument == "--") {
            optionsEnded = true;
        } else if (tools::TakeOptionValue(arguments, i, "--hive", options.hive, error) ||
                   tools::TakeOptionValue(arguments, i, "--log", options.log, error) ||
                   tools::TakeOptionValue(arguments, i, "--source", options.source, error) ||
                   tools::TakeOptionValue(arguments, i, "--event", options.event, error) ||
                   tools::TakeOptionValue(arguments, i, "--category", options.category, error)) {
        } else if (tools::TakeOptionValue(arguments, i, "--map", map, error)) {
            // Only a value that was really filled in is kept.
            if (map) {
                options.maps.push_back(*map);
            }
        } else if (tools::IsOption(argument)) {
            // Reached only when no known option matched. Without this branch a misspelt option
            // would pass as an insertion string.
            error = "unknown option '" + argument + "'";
        } else {
            options.insertions.push_back(argument);
        }
    }
    // The required options are checked after the loop, since they may come in any order, and only
    // without an earlier error, so that the first message is the one shown.
    if (error.empty() && !options.source) {
        error = "no --source given";
    }
    if (error.empty() && !options.event) {
        error = "no --event given";
    }
    return error.empty();
}

// The value of a hex digit in either case, or -1. ParseNumber uses it for decimal text too and
// rejects digits that are too large for the base.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// text as a decimal number, or hexadecimal after "0x" or "0X", of at most max; null otherwise.
std::optional<std::uint64_t> ParseNumber(const std::string& text, std::uint64_t max) {
    // Something must follow the prefix: a bare "0x" is taken as decimal and fails at the 'x'. A
    // leading zero alone does not change the base, so "010" is ten.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::uint64_t base = hex ? 16 : 10;
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty()) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    for (const char c : digits) {
        const int digit = HexDigit(c);
        // In decimal text 'a' has the value 10, which is not below the base 10, and so is refused
        // like any other letter.
        if (digit < 0 || static_cast<std::uint64_t>(digit) >= base) {
            return std::nullopt;
        }
        // "0x1F" gives 1, then 1 * 16 + 15 = 31.
        value = value * base + static_cast<std::uint64_t>(digit);
        // Checked after each digit, not at the end: value is then at most max before the next
        // multiplication, and even 0xFFFFFFFF * 16 + 15 fits in 64 bits, however many digits
        // follow.
        if (value > max) {
            return std::nullopt;
        }
    }
    return value;
}

// A name that can be one key of the path: not empty and without a backslash.
bool IsKeyName(const std::string& name) {
    // A backslash would make the name reach further down the registry path than the one key that
    // EventSourceKeyPath appends it as.
    return !name.empty() && name.find('\\') == std::string::npos;
}

// What the arguments ask for, checked.
struct Request {
    // Kept as UTF-16 for the registry path, while source stays UTF-8 because it is mostly printed;
    // main converts it for the lookup.
    std::u16string log;
    std::string source;
    DWORD eventId = 0;
    // Null when --category was not given, which leaves out the Category line; 0 is a given
    // category and prints as "None".
    std::optional<DWORD> category;
    evtfmt::PathMap paths;
    std::vector<std::u16string> insertions;
};

// Turns the sorted options into a Request. It must run after a successful Parse. On false, error
// is set and request may be filled in part, so the caller must not use it.
bool Check(const Options& options, Request& request, std::string& error) {
    request.source = *options.source;
    if (!IsKeyName(request.source)) {
        error = "--source: '" + request.source + "' is not a source name (empty or with a '\\')";
        return false;
    }
    const std::string log = options.log.value_or("System");
    if (!IsKeyName(log)) {
        error = "--log: '" + log + "' is not a log name (empty or with a '\\')";
        return false;
    }
    request.log = tools::FromUtf8(log);
    const std::optional<std::uint64_t> id = ParseNumber(*options.event, kMaxEventId);
    if (!id) {
        error = "--event: '" + *options.event +
                "' is not an event ID (a decimal or 0x hex number up to 4294967295)";
        return false;
    }
    // The number is kept in full, and is printed in decimal whatever way it was typed: 0xC0000001
    // shows as 3221225473.
    request.eventId = static_cast<DWORD>(*id);
    if (options.category) {
        const std::optional<std::uint64_t> category = ParseNumber(*options.category, kMaxCategory);
        if (!category) {
            error = "--category: '" + *options.category +
                    "' is not a category number (a decimal or 0x hex number up to 65535)";
            return false;
        }
        request.category = static_cast<DWORD>(*category);
    }
    // The prefixes are checked here, before the hive is touched, so that a bad --map ends the run
    // as an argument error.
    for (const std::string& map : options.maps) {
        if (!request.paths.Add(map, error)) {
            return false;
        }
    }
    // The order is kept, since the first string becomes %1, the second %2 and so on.
    for (const std::string& insertion : options.insertions) {
        request.insertions.push_back(tools::FromUtf8(insertion));
    }
    return true;
}

// What Event Viewer shows for an event whose description cannot be found: its paragraphs, the
// insertion strings one a line, and when a message file was read but lacks the message, its line
// saying so.
std::string MissingDescription(const Request& request, bool tableLacksMessage) {
    std::string text = "The description for Event ID " + std::to_string(request.eventId) +
                       " from source " + request.source +
                       " cannot be found. Either the component that raises this event is not "
                       "installed on your local computer or the installation is corrupted. You "
                       "can install or repair the component on the local computer.\n"
                       "\n"
                       "If the event originated on another computer, the display information had "
                       "to be saved with the event.\n";
    // With no insertion strings the heading is left out as well.
    if (!request.insertions.empty()) {
        text += "\nThe following information was included with the event:\n\n";
        for (const std::u16string& insertion : request.insertions) {
            // Line ends are unified first, as the output promises LF, then each string gets its
            // own line end.
            text += tools::ToUtf8(evtfmt::ToLineFeeds(insertion)) + "\n";
        }
    }
    if (tableLacksMessage) {
        text +=
            "\nThe message resource is present but the message is not found in the "
            "string/message table\n";
    }
    return text;
}

// The category as the viewers name it: "None" for 0, the text of message category of the
// category message files without its closing line break, else "(category)".
std::string CategoryName(DWORD category, const std::optional<evtfmt::EventSource>& source) {
    // Decided before any file is opened, so that 0 is "None" even for a source that is not
    // registered.
    if (category == 0) {
        return "None";
    }
    // A missing category name is no error: the reasons are dropped, nothing goes to standard error
    // and the exit status does not change.
    std::vector<std::string> ignored;
    const std::optional<std::u16string> text =
        source ? evtfmt::FindMessage(source->categoryMessageFiles, category, ignored)
               : std::nullopt;
    // Category 3 of a source without category files shows as "(3)".
    if (!text) {
        return "(" + std::to_string(category) + ")";
    }
    // No insertion strings are passed, so a "%1" in a category name stays as it stands. The change
    // to LF comes before the test below, which then has one character to look for.
    std::string name = tools::ToUtf8(evtfmt::ToLineFeeds(evtfmt::FormatMessageText(*text, {})));
    // Takes off one line break only, the one that would otherwise leave an empty line after the
    // Category line.
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    return name;
}

// Prints the event of request as the source's registration describes it; the exit status.
int ShowEvent(const Request& request, const std::optional<evtfmt::EventSource>& source,
              const std::filesystem::path& hivePath) {
    // Filled as the search goes on, but printed only when no message was found.
    std::vector<std::string> problems;
    std::optional<std::u16string> message;
    bool tableLacksMessage = false;
    if (!source) {
        problems.push_back("the source '" + request.source + "' is not registered in the log '" +
                           tools::ToUtf8(request.log) + "' of the hive " + hivePath.string());
    } else if (source->eventMessageFiles.empty()) {
        // The list is also empty when the value is of another type or holds nothing but blanks and
        // semicolons.
        problems.push_back("the source '" + request.source + "' names no EventMessageFile");
    } else {
        // The files have been mapped to this host by now. The flag separates a table that lacks
        // the message from files that gave no table, and adds a paragraph to the missing
        // description.
        message = evtfmt::FindMessage(source->eventMessageFiles, request.eventId, problems,
                                      &tableLacksMessage);
    }

    std::string out = "Source: " + request.source + "\n";
    out += "Event ID: " + std::to_string(request.eventId) + "\n";
    if (request.category) {
        out += "Category: " + CategoryName(*request.category, source) + "\n";
    }
    out += "Description:\n";
    // Insertion strings are put in before the line ends are changed, so a CR LF inside one of them
    // becomes LF as well.
    std::string description = message ? tools::ToUtf8(evtfmt::ToLineFeeds(evtfmt::FormatMessageText(
                                            *message, request.insertions)))
                                      : MissingDescription(request, tableLacksMessage);
    // A message ended by %0 has no closing line break, and an empty one has nothing at all; both
    // get one here so that the output ends with a complete line.
    if (description.empty() || description.back() != '\n') {
        description += '\n';
    }
    out += description;
    std::fwrite(out.data(), 1, out.size(), stdout);
    // Success depends on the message alone. If the first file could not be read but the second had
    // the text, the first one's problem is not reported.
    if (message) {
        return kShown;
    }
    for (const std::string& problem : problems) {
        std::fprintf(stderr, "evtfmt: %s\n", problem.c_str());
    }
    return kDescriptionMissing;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    // Looked for before parsing, so that help and version work without --source and --event. With
    // both given, help wins.
    if (Wants(arguments, {"--help", "-h"})) {
        std::fputs(kUsage, stdout);
        return kShown;
    }
    if (Wants(arguments, {"--version"})) {
        tools::PrintVersion("evtfmt");
        return kShown;
    }
    Options options;
    Request request;
    std::string error;
    // The order matters: Check dereferences options that only a successful Parse guarantees, and
    // the short circuit skips it otherwise.
    if (!Parse(arguments, options, error) || !Check(options, request, error)) {
        std::fprintf(stderr, "evtfmt: %s\nTry 'evtfmt --help'.\n", error.c_str());
        return kBadArguments;
    }

    const std::filesystem::path hivePath = tools::ResolveHivePath(options.hive);
    // Has to come before ReadEventSource, whose registry calls are answered from this hive.
    if (!tools::LoadHiveForReading(hivePath, error)) {
        std::fprintf(stderr, "evtfmt: %s\n", error.c_str());
        return kBadArguments;
    }
    std::optional<evtfmt::EventSource> source =
        evtfmt::ReadEventSource(request.log, tools::FromUtf8(request.source));
    // Mapping comes after the read because %NAME% references are expanded there: a prefix is
    // compared with the expanded path. An unregistered source has no lists to map and goes to
    // ShowEvent as null.
    if (source) {
        source->eventMessageFiles = request.paths.MapAll(source->eventMessageFiles);
        source->categoryMessageFiles = request.paths.MapAll(source->categoryMessageFiles);
    }
    return ShowEvent(request, source, hivePath);
}
