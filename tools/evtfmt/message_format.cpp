/*
 * Builds the text of an event from a message and its insertion strings in one pass from left to
 * right. Plain units are copied, and a '%' starts an escape or an insertion, whose optional format
 * is parsed into a StringSpecifier and then applied. Output is only appended and never read back,
 * so a '%' inside an insertion string has no effect. Sequences that cannot be carried out are
 * copied unchanged instead of failing. The line end conversion is a separate step for callers to
 * run on the result.
 */
#include "tools/evtfmt/message_format.h"

#include <optional>

namespace evtfmt {

namespace {

// Bounds the padding to 9999 units and keeps the number far from overflow.
constexpr std::size_t kMaxSpecifierDigits = 4;

bool IsDigit(char16_t unit) {
    return unit >= u'0' && unit <= u'9';
}

bool IsHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}

// A string specifier: "-", width, ".precision" and a string type, all but the type optional.
struct StringSpecifier {
    // The defaults leave a string unchanged: a width of 0 pads nothing and a null precision cuts
    // nothing, whereas a precision of 0 cuts everything.
    bool left = false;
    std::size_t width = 0;
    std::optional<std::size_t> precision;
};

// Reads up to kMaxSpecifierDigits digits at specifier[at]; null when more follow.
std::optional<std::size_t> ReadNumber(std::u16string_view specifier, std::size_t& at) {
    // No digits at all gives 0, not null, so ".s" means a precision of 0. at is left on the first
    // unit after the digits.
    std::size_t value = 0;
    std::size_t digits = 0;
    while (at < specifier.size() && IsDigit(specifier[at])) {
        if (++digits > kMaxSpecifierDigits) {
            return std::nullopt;
        }
        value = value * 10 + static_cast<std::size_t>(specifier[at++] - u'0');
    }
    return value;
}

// specifier (the text between the two '!') as a string specifier; null for any other.
std::optional<StringSpecifier> ParseStringSpecifier(std::u16string_view specifier) {
    StringSpecifier parsed;
    std::size_t at = 0;
    if (at < specifier.size() && specifier[at] == u'-') {
        parsed.left = true;
        ++at;
    }
    const std::optional<std::size_t> width = ReadNumber(specifier, at);
    if (!width) {
        return std::nullopt;
    }
    parsed.width = *width;
    if (at < specifier.size() && specifier[at] == u'.') {
        // Steps over the '.' before reading, as at must point to the first digit.
        parsed.precision = ReadNumber(specifier, ++at);
        if (!parsed.precision) {
            return std::nullopt;
        }
    }
    // The whole rest must be a type, so "5sx" or "5d" fails. The five types are treated alike, as
    // insertions are already UTF-16.
    const std::u16string_view type = specifier.substr(at);
    if (type != u"s" && type != u"S" && type != u"hs" && type != u"ls" && type != u"ws") {
        return std::nullopt;
    }
    return parsed;
}

// insertion cut to the precision and padded with spaces to the width.
std::u16string ApplySpecifier(std::u16string_view insertion, const StringSpecifier& specifier) {
    // The cut comes before the padding: "abcdef" with "-5.3s" becomes "abc" and then two spaces.
    if (specifier.precision && *specifier.precision < insertion.size()) {
        std::size_t keep = *specifier.precision;
        // The cut would fall after the first half of a pair, so that half goes too and the result
        // is one unit shorter.
        if (keep > 0 && IsHighSurrogate(insertion[keep - 1])) {
            --keep;
        }
        insertion = insertion.substr(0, keep);
    }
    std::u16string out(insertion);
    if (out.size() < specifier.width) {
        const std::u16string padding(specifier.width - out.size(), u' ');
        out = specifier.left ? out + padding : padding + out;
    }
    return out;
}

}  // namespace

std::u16string FormatMessageText(std::u16string_view text,
                                 std::span<const std::u16string> insertions) {
    std::u16string out;
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] != u'%') {
            out.push_back(text[i++]);
            continue;
        }
        if (i + 1 == text.size()) {
            out.push_back(u'%');
            break;
        }
        const char16_t next = text[i + 1];
        // Tested before the digits, so "%05" ends the text as well. This also means an index
        // starts at 1 or more, and index - 1 below cannot wrap round.
        if (next == u'0') {
            break;
        }
        if (!IsDigit(next)) {
            switch (next) {
                case u'n':
                    out += u"\r\n";
                    break;
                case u'r':
                    out.push_back(u'\r');
                    break;
                case u't':
                    out.push_back(u'\t');
                    break;
                default:
                    out.push_back(next);
                    break;
            }
            i += 2;
            continue;
        }
        // An insertion: one or two digits, then perhaps "!FORMAT!".
        std::size_t end = i + 2;
        std::size_t index = static_cast<std::size_t>(next - u'0');
        if (end < text.size() && IsDigit(text[end])) {
            // Stops after the second digit: "%100" gives index 10 and leaves end on the last '0',
            // which is copied as text.
            index = index * 10 + static_cast<std::size_t>(text[end++] - u'0');
        }
        const bool present = index <= insertions.size();
        std::optional<std::size_t> specifierEnd;
        if (end < text.size() && text[end] == u'!') {
            // Without a closing '!' specifierEnd stays null, and the '!' is left for the next
            // rounds of the loop to copy.
            if (const std::size_t close = text.find(u'!', end + 1);
                close != std::u16string_view::npos) {
                specifierEnd = close + 1;
            }
        }
        if (!specifierEnd) {
            out += present ? std::u16string_view(insertions[index - 1]) : text.substr(i, end - i);
            i = end;
            continue;
        }
        const std::optional<StringSpecifier> specifier =
            ParseStringSpecifier(text.substr(end + 1, *specifierEnd - end - 2));
        if (present && specifier) {
            out += ApplySpecifier(insertions[index - 1], *specifier);
        } else {
            out += text.substr(i, *specifierEnd - i);
        }
        i = *specifierEnd;
    }
    return out;
}

std::u16string ToLineFeeds(std::u16string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Skips just the CR and lets the next round copy the LF, so CR CR LF becomes CR LF.
        if (text[i] == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') {
            continue;
        }
        out.push_back(text[i]);
    }
    return out;
}

}  // namespace evtfmt
