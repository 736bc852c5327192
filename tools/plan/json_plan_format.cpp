/*
 * Builds the plan's JSON by joining strings. FormatJsonPlan writes the header fields and then one
 * line per change in the order given; Change makes each line's object, and TypeAndData serves both
 * the new data and the old. Text taken from the plan goes through Quoted, so escaping is decided
 * in one place.
 */
#include <cstdio>

#include "tools/common/utf8.h"
#include "tools/plan/plan_formats.h"
#include "tools/plan/registry_data_forms.h"

namespace plan {

namespace {

void AppendEscaped(std::string& out, char16_t unit) {
    // An escape is six characters and a NUL, since a 16-bit unit never needs more than four hex
    // digits.
    char escape[8];
    std::snprintf(escape, sizeof(escape), "\\u%04x", static_cast<unsigned>(unit));
    out += escape;
}

// text as a JSON string: UTF-8, with a lone surrogate escaped as \uXXXX so that it survives.
std::string Quoted(std::u16string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        const bool low = unit >= 0xDC00 && unit <= 0xDFFF;
        // Both halves of a pair are converted together, because UTF-8 encodes the code point and
        // not its halves: D83D DE00 becomes the four bytes F0 9F 98 80. The extra step of i keeps
        // the low half from being met again as a lone one.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out += tools::ToUtf8(text.substr(i, 2));
            ++i;
        } else if (high || low || unit < 0x20) {
            switch (unit) {
                case u'\n':
                    out += "\\n";
                    break;
                case u'\r':
                    out += "\\r";
                    break;
                case u'\t':
                    out += "\\t";
                    break;
                default:
                    AppendEscaped(out, unit);
            }
        } else if (unit == u'"' || unit == u'\\') {
            out += '\\';
            out += static_cast<char>(unit);
        } else {
            out += tools::ToUtf8(text.substr(i, 1));
        }
    }
    return out + "\"";
}

std::string Quoted(const std::string& utf8) {
    return Quoted(tools::FromUtf8(utf8));
}

// "type": ..., "data": ... of one value. Data in its natural form where the bytes have it, else
// as hex digits; "hex": true marks hex digits given for a type whose natural form is another.
std::string TypeAndData(const RegistryData& data) {
    const std::optional<std::string> name = TypeName(data.type);
    // A type without a name is written as a bare number, so a reader must accept both a string and
    // a number for "type".
    std::string out = "\"type\": " + (name ? Quoted(*name) : std::to_string(data.type));
    out += ", \"data\": ";
    if (const std::optional<std::u16string> text = AsText(data)) {
        return out + Quoted(*text);
    }
    if (const std::optional<std::vector<std::u16string>> list = AsTextList(data)) {
        out += '[';
        for (std::size_t i = 0; i < list->size(); ++i) {
            out += (i == 0 ? "" : ", ") + Quoted((*list)[i]);
        }
        return out + ']';
    }
    if (const std::optional<DWORD> number = AsNumber(data)) {
        return out + std::to_string(*number);
    }
    out += Quoted(HexDigits(data.bytes));
    // Only data that fitted none of the forms above gets here. The mark is needed because hex
    // digits are a JSON string too: without it, a REG_SZ given as "4100" could not be told from
    // the text 4100. Other types have no other form, so they go unmarked.
    const bool hasNaturalForm = data.type == REG_SZ || data.type == REG_EXPAND_SZ ||
                                data.type == REG_MULTI_SZ || data.type == REG_DWORD;
    return hasNaturalForm ? out + ", \"hex\": true" : out;
}

std::string Change(const RegistryChange& change) {
    const std::string key = ", \"key\": " + Quoted(change.key);
    switch (change.kind) {
        case RegistryChange::Kind::DeleteKey:
            return "{\"op\": \"delete-key\"" + key + "}";
        case RegistryChange::Kind::CreateKey:
            return "{\"op\": \"create-key\"" + key + "}";
        case RegistryChange::Kind::SetValue:
            // "old" is null when there was no value before, which differs from an old value with
            // empty data: that one is still an object with its type.
            return "{\"op\": \"set-value\"" + key + ", \"name\": " + Quoted(change.name) + ", " +
                   TypeAndData(change.data) +
                   ", \"old\": " + (change.old ? "{" + TypeAndData(*change.old) + "}" : "null") +
                   "}";
        // Leaves the switch for the return at the end, so that every path returns a string. A new
        // kind without a case of its own would also come out as delete-value.
        case RegistryChange::Kind::DeleteValue:
            break;
    }
    return "{\"op\": \"delete-value\"" + key + ", \"name\": " + Quoted(change.name) + "}";
}

}  // namespace

std::string FormatJsonPlan(const PlanHeader& header, const RegistryChanges& changes) {
    std::string out =
        "{\n  \"library\": " + (header.library.empty() ? "null" : Quoted(header.library)) + ",\n";
    out += "  \"entry\": " + Quoted(header.entry) + ",\n";
    char result[16];
    if (header.result) {
        // The result is written as a string of eight hex digits, so a failure reads as
        // "0x80004005" and not as a negative number. With quotes and NUL it takes 13 of the 16
        // characters.
        std::snprintf(result, sizeof(result), "\"0x%08X\"", static_cast<unsigned>(*header.result));
    } else {
        std::snprintf(result, sizeof(result), "null");
    }
    out += std::string("  \"hresult\": ") + result + ",\n";
    out += "  \"changes\": [";
    for (std::size_t i = 0; i < changes.size(); ++i) {
        out += (i == 0 ? "\n    " : ",\n    ") + Change(changes[i]);
    }
    // Without changes the bracket closes on the same line, giving "changes": [].
    out += changes.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

}  // namespace plan
