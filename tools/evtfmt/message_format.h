// The insertion rules of the platform's message formatting, as the Event Log's viewers apply them
// to a message text and the insertion strings of an event.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace evtfmt {

// text with its escape sequences replaced; insertion strings are inserted as they are, never
// scanned again:
//   %1 ... %99     insertion string 1 to 99 (at most two digits: "%100" is %10 and "0"); one
//                  beyond insertions is left as it stands
//   %N!FORMAT!     insertion N formatted by the string specifier FORMAT: an optional '-'
//                  (justify left), a width and a '.' precision of up to four digits each (in
//                  UTF-16 units; the precision never splits a surrogate pair), then s, S, hs, ls
//                  or ws. Any other FORMAT, and a missing insertion, leaves the whole sequence as
//                  it stands; without the closing '!', the '!' is text after a plain %N
//   %0             ends the text here, so a message ending in %0 has no closing line break
//   %n  %r  %t     CR LF, CR, tab
//   %X             any other character X stands for itself ("%%" gives "%", "%." gives ".")
//   %              at the very end stands as it is
std::u16string FormatMessageText(std::u16string_view text,
                                 std::span<const std::u16string> insertions);

// text with every CR LF pair turned into LF; other CRs stay.
std::u16string ToLineFeeds(std::u16string_view text);

}  // namespace evtfmt
