// The registration of an event source as the Event Log reads it: the key
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\EventLog\<log>\<source> and its values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windows/windows_api.h"

namespace evtfmt {

// What the source key says; the file lists are empty and the numbers null where a value is
// missing or of another type.
struct EventSource {
    // "EventMessageFile": the files that hold the event texts, to be searched in order.
    std::vector<std::u16string> eventMessageFiles;
    // "CategoryMessageFile": the files that hold the category names (category n is message n).
    std::vector<std::u16string> categoryMessageFiles;
    // "CategoryCount" (REG_DWORD): the number of categories, counted from 1.
    std::optional<DWORD> categoryCount;
    // "TypesSupported" (REG_DWORD): the event types the source reports, as a bit mask.
    std::optional<DWORD> typesSupported;
};

// The path of the source key below HKEY_LOCAL_MACHINE.
std::u16string EventSourceKeyPath(std::u16string_view log, std::u16string_view source);

// The registration of source in log, read from the registry; null when its key cannot be opened
// for reading. A file list is a REG_SZ or REG_EXPAND_SZ value (expanded first) split by
// SplitFileList.
std::optional<EventSource> ReadEventSource(std::u16string_view log, std::u16string_view source);

// text with every %NAME% replaced by the value of the environment variable NAME. Where NAME is not
// set (or empty, or holds '='), and for a '%' without a closing one, the '%' stays as it stands
// and the scan goes on right after it, so that a closing '%' may open the next reference.
std::u16string ExpandEnvironmentReferences(std::u16string_view text);

// The file names of a list separated by semicolons, in order, each without the blanks (spaces
// and tabs) around it; empty names are left out.
std::vector<std::u16string> SplitFileList(std::u16string_view list);

}  // namespace evtfmt
