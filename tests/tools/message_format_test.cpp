// The insertion rules of evtfmt's message formatting, one case per rule and corner.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/utf8.h"
#include "tools/evtfmt/message_format.h"

namespace {

using evtfmt::FormatMessageText;
using evtfmt::ToLineFeeds;

// One row: the message text, the insertion strings with %1 at index 0, and the result.
struct FormatCase {
    std::u16string text;
    std::vector<std::u16string> insertions;
    std::u16string expected;
};

// Each string names its own number in angle brackets, so a result shows which insertion was
// picked: %10 must give the tenth, not the first followed by 0.
std::vector<std::u16string> Numbered(int count) {
    std::vector<std::u16string> insertions;
    for (int i = 1; i <= count; ++i) {
        insertions.push_back(u"<" + tools::FromUtf8(std::to_string(i)) + u">");
    }
    return insertions;
}

TEST(MessageFormatTest, InsertionRules) {
    // One character outside the basic plane, hence two UTF-16 units. Precision counts units
    // without splitting a pair: .1s therefore yields nothing and .2s the whole character.
    const std::u16string face = u"\U0001F600";
    // An insertion number has at most two digits, so %100 is insertion 10 followed by 0, while %12
    // with one insertion stays whole instead of becoming insertion 1 and a 2. Inserted text is not
    // scanned again: %n inside an insertion survives. Width pads but never cuts, as 1s on abc
    // shows; precision cuts. 9999 is the largest width accepted, and 10000 leaves the specifier as
    // text.
    const FormatCase cases[] = {
        // Insertion strings, by number, missing ones left as they stand.
        {u"%1\r\n", {u"started"}, u"started\r\n"},
        {u"%2 before %1", {u"a", u"b"}, u"b before a"},
        {u"%1%1", {u"ab"}, u"abab"},
        {u"[%3]", {u"a"}, u"[%3]"},
        {u"%1\r\n", {}, u"%1\r\n"},
        {u"%10|%99", Numbered(99), u"<10>|<99>"},
        {u"%100", Numbered(10), u"<10>0"},
        {u"%12", {u"a"}, u"%12"},
        {u"%1", {u"%2 %n %%", u"x"}, u"%2 %n %%"},
        {u"\u00e9%1", {u"\u20ac"}, u"\u00e9\u20ac"},
        // Escapes.
        {u"100%% sure", {}, u"100% sure"},
        {u"a%nb", {}, u"a\r\nb"},
        {u"a%rb%tc", {}, u"a\rb\tc"},
        {u"%. %! % %q", {}, u". !  q"},
        {u"done%", {}, u"done%"},
        {u"%", {}, u"%"},
        // %0 ends the text, its closing line break included.
        {u"no break%0\r\n", {}, u"no break"},
        {u"%1%0%2", {u"a", u"b"}, u"a"},
        {u"%01", {u"a"}, u""},
        // String specifiers.
        {u"%1!s!|%1!S!|%1!ls!|%1!ws!|%1!hs!", {u"v"}, u"v|v|v|v|v"},
        {u"[%1!5s!]", {u"ab"}, u"[   ab]"},
        {u"[%1!-5s!]", {u"ab"}, u"[ab   ]"},
        {u"[%1!1s!]", {u"abc"}, u"[abc]"},
        {u"[%1!.2s!]", {u"abc"}, u"[ab]"},
        {u"[%1!4.2s!]", {u"abc"}, u"[  ab]"},
        {u"[%1!.s!]", {u"abc"}, u"[]"},
        {u"[%1!9999s!]", {u""}, u"[" + std::u16string(9999, u' ') + u"]"},
        {u"[%1!.1s!]", {face + u"x"}, u"[]"},
        {u"[%1!.2s!]", {face + u"x"}, u"[" + face + u"]"},
        // Other specifiers, and a specifier of a missing insertion, stay as they stand.
        {u"%1!d! %1!x! %1!*s! %1!+s! %1!s !", {u"7"}, u"%1!d! %1!x! %1!*s! %1!+s! %1!s !"},
        {u"%1!10000s!", {u"7"}, u"%1!10000s!"},
        {u"%1!.10000s!", {u"7"}, u"%1!.10000s!"},
        {u"%2!s!", {u"7"}, u"%2!s!"},
        // Without its closing '!', the '!' is text.
        {u"%1!s", {u"a"}, u"a!s"},
        {u"%1!", {u"a"}, u"a!"},
    };
    for (const FormatCase& c : cases) {
        // Both sides are turned into UTF-8 so that a failure prints readable text; the streamed
        // message text tells which row failed.
        EXPECT_EQ(tools::ToUtf8(FormatMessageText(c.text, c.insertions)), tools::ToUtf8(c.expected))
            << tools::ToUtf8(c.text);
    }
}

TEST(MessageFormatTest, LineFeeds) {
    // Only a carriage return directly before a line feed is dropped. In the third row the first
    // one is followed by another carriage return and stays, the second merges into the line feed,
    // and the last has nothing after it and stays.
    const std::pair<std::u16string, std::u16string> cases[] = {
        {u"a\r\nb\r\n", u"a\nb\n"},
        {u"a\rb\nc", u"a\rb\nc"},
        {u"\r\r\n\r", u"\r\n\r"},
        {u"", u""},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ToLineFeeds(text), expected) << tools::ToUtf8(text);
    }
}

}  // namespace
