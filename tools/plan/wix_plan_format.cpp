/*
 * Writes registry changes as a WiX source fragment with one component for each run of changes to
 * the same key. FormatWixPlan cuts the list into runs and passes each to ComponentWriter, which
 * splits the path into root and key, derives the component's identity from the path and appends
 * the elements. Values go through the forms of registry_data_forms, then Formatted for installer
 * syntax, then AppendAttributeText for XML, in that order. The first thing that cannot be
 * expressed ends the work with an error, and the caller's text stays as it was.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "platform/registry/registry_key.h"
#include "tools/common/utf8.h"
#include "tools/plan/plan_formats.h"
#include "tools/plan/registry_data_forms.h"

namespace plan {

namespace {

// The namespace of the name-based UUIDs that give components their GUIDs.
constexpr boost::uuids::uuid kComponentNamespace = {{0x6f, 0x1c, 0x3b, 0x52, 0x8d, 0x47, 0x4e, 0x0a,
                                                     0x9a, 0x35, 0x2c, 0x7e, 0x5d, 0x19, 0xb0,
                                                     0xf4}};

struct WixRoot {
    std::u16string_view name;
    const char* root;
};

// The first part of a path must match one of these names exactly, case included; other roots are
// refused by ComponentWriter::Write.
constexpr WixRoot kRoots[] = {
    {u"HKEY_LOCAL_MACHINE", "HKLM"},
    {u"HKEY_CURRENT_USER", "HKCU"},
    {u"HKEY_USERS", "HKU"},
};

bool XmlCarries(char16_t unit) {
    // Surrogates pass this test, so AppendAttributeText has to deal with them itself.
    return unit >= 0x20 ? unit != 0xFFFE && unit != 0xFFFF
                        : unit == u'\t' || unit == u'\n' || unit == u'\r';
}

// text in an XML attribute, UTF-8; false when it holds what XML 1.0 cannot carry.
bool AppendAttributeText(std::string& out, std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        const bool high = unit >= 0xD800 && unit <= 0xDBFF;
        // Both halves of a pair are converted together, because neither is a character alone. A
        // half without its partner falls through to the test below and is refused.
        if (high && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            out += tools::ToUtf8(text.substr(i, 2));
            ++i;
            continue;
        }
        if ((unit >= 0xD800 && unit <= 0xDFFF) || !XmlCarries(unit)) {
            return false;
        }
        switch (unit) {
            case u'&':
                out += "&amp;";
                break;
            case u'<':
                out += "&lt;";
                break;
            case u'>':
                out += "&gt;";
                break;
            case u'"':
                out += "&quot;";
                break;
            // Tab, line feed and carriage return are written as references, since an XML parser
            // turns them into spaces when they stand literally in an attribute.
            case u'\t':
                out += "&#9;";
                break;
            case u'\n':
                out += "&#10;";
                break;
            case u'\r':
                out += "&#13;";
                break;
            default:
                out += tools::ToUtf8(text.substr(i, 1));
        }
    }
    return true;
}

// text as an installer's formatted text: brackets and braces escaped, and every occurrence of
// the module path as [#FILE].
std::u16string Formatted(std::u16string_view text, const WixOptions& options) {
    std::u16string out;
    const std::u16string fileReference = u"[#" + tools::FromUtf8(options.file) + u"]";
    for (std::size_t i = 0; i < text.size();) {
        // The path is looked for before single units are escaped, so brackets within it are not
        // touched. The match is exact, case included. An empty path would match everywhere without
        // moving i, so it is ruled out first.
        if (!options.modulePath.empty() && text.substr(i).starts_with(options.modulePath)) {
            out += fileReference;
            i += options.modulePath.size();
            continue;
        }
        const char16_t unit = text[i++];
        if (unit == u'[' || unit == u']' || unit == u'{' || unit == u'}') {
            // Each bracket or brace becomes an escape of its own: "[x]" turns into "[\[]x[\]]".
            // Unescaped, the installer would take it for a property reference.
            out += u"[\\";
            out += unit;
            out += u']';
        } else {
            out += unit;
        }
    }
    return out;
}

// The component GUID of the key at path: a name-based UUID of its folded path, so that the same
// key always gets the same GUID.
std::string ComponentGuid(std::u16string_view path) {
    // Folding makes paths that differ only in case share one GUID. Changing the folding or the
    // namespace would give existing keys new GUIDs, and an installer would treat them as other
    // components.
    const std::string name = tools::ToUtf8(host::FoldName(path));
    boost::uuids::name_generator_sha1 generate(kComponentNamespace);
    std::string text = boost::uuids::to_string(generate(name.data(), name.size()));
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

// Writes the elements of one key's changes; error names what cannot be written.
class ComponentWriter {
public:
    ComponentWriter(const WixOptions& options, std::string& out, std::string& error)
        : m_options(options), m_out(out), m_error(error) {}

    // Takes the changes from first up to but not including last; there must be at least one, and
    // all must be of the same key. On failure the output already holds part of the component, so
    // the caller has to discard it.
    bool Write(const RegistryChange* first, const RegistryChange* last) {
        const std::u16string& path = first->key;
        // A path without a backslash is a root alone: slash becomes its length and Key stays
        // empty. For "HKEY_LOCAL_MACHINE\Software\X" slash is 18, which gives Root HKLM and Key
        // "Software\X".
        const std::size_t slash = std::min(path.find(u'\\'), path.size());
        const auto root = std::find_if(std::begin(kRoots), std::end(kRoots), [&](const WixRoot& r) {
            return r.name == std::u16string_view(path).substr(0, slash);
        });
        if (root == std::end(kRoots)) {
            return Fail("the key " + tools::ToUtf8(path) + " is below no root an installer knows");
        }
        std::string keyAttributes = std::string("Root=\"") + root->root + "\" Key=\"";
        if (!AppendAttributeText(keyAttributes, std::u16string_view(path).substr(
                                                    std::min(slash + 1, path.size())))) {
            return FailText(path);
        }
        keyAttributes += '"';
        const std::string guid = ComponentGuid(path);
        // Without its four hyphens the GUID has 32 digits, so the id is 41 characters long, within
        // the 72 that IsWixIdentifier allows.
        std::string id = "Registry_" + guid;
        std::erase(id, '-');
        m_out += "      <Component Id=\"" + id + "\" Guid=\"{" + guid + "}\"" +
                 (m_options.win64 ? " Win64=\"yes\"" : "") + ">\n";
        bool created = false;
        // Set values are gathered apart because they are nested in one RegistryKey element, while
        // removals are written directly and so stand before it.
        std::string values;
        for (const RegistryChange* change = first; change != last; ++change) {
            switch (change->kind) {
                case RegistryChange::Kind::DeleteKey:
                    m_out += "        <RemoveRegistryKey " + keyAttributes +
                             " Action=\"removeOnInstall\" />\n";
                    break;
                case RegistryChange::Kind::CreateKey:
                    // Only noted for now: the key needs an element of its own only if no value
                    // follows, since writing a value makes the key as well.
                    created = true;
                    break;
                case RegistryChange::Kind::DeleteValue:
                    m_out += "        <RemoveRegistryValue " + keyAttributes;
                    if (!AppendName(m_out, *change)) {
                        return false;
                    }
                    m_out += " />\n";
                    break;
                case RegistryChange::Kind::SetValue:
                    // The first value set becomes the key path, and the later ones do not, because
                    // a component can have only one.
                    if (!AppendValue(values, *change, values.empty())) {
                        return false;
                    }
                    break;
            }
        }
        if (!values.empty()) {
            m_out += "        <RegistryKey " + keyAttributes + ">\n" + values +
                     "        </RegistryKey>\n";
        } else if (created) {
            // An installer makes no key for an element without values unless it is told to, so a
            // key made empty needs the attribute.
            m_out += "        <RegistryKey " + keyAttributes + " ForceCreateOnInstall=\"yes\" />\n";
        }
        m_out += "      </Component>\n";
        return true;
    }

private:
    // Returns false so that a caller can record the error and leave in one statement.
    bool Fail(std::string message) {
        m_error = std::move(message);
        return false;
    }
    bool FailText(std::u16string_view path) {
        return Fail("the key " + tools::ToUtf8(path) +
                    " or one of its values holds characters that XML cannot carry");
    }

    bool AppendName(std::string& out, const RegistryChange& change) {
        // The default value has an empty name and is written without a Name attribute.
        if (change.name.empty()) {
            return true;
        }
        out += " Name=\"";
        if (!AppendAttributeText(out, change.name)) {
            return FailText(change.key);
        }
        out += '"';
        return true;
    }

    bool AppendValue(std::string& out, const RegistryChange& change, bool keyPath) {
        out += "          <RegistryValue";
        if (!AppendName(out, change)) {
            return false;
        }
        const RegistryData& data = change.data;
        std::string type;
        std::u16string value;
        std::vector<std::u16string> items;
        // Each form accepts only its own registry types, so the order of these tests does not
        // affect the result. Data of a known type with a wrong layout, such as a REG_SZ without
        // its NUL or a REG_DWORD of three bytes, matches none of them and ends in the error below.
        if (const std::optional<std::u16string> text = AsText(data)) {
            type = data.type == REG_SZ ? "string" : "expandable";
            value = Formatted(*text, m_options);
        } else if (const std::optional<std::vector<std::u16string>> list = AsTextList(data)) {
            type = "multiString";
            for (const std::u16string& item : *list) {
                items.push_back(Formatted(item, m_options));
            }
        } else if (const std::optional<DWORD> number = AsNumber(data)) {
            type = "integer";
            // The number is written as signed: 0xFFFFFFFF becomes -1, not 4294967295.
            value = tools::FromUtf8(std::to_string(static_cast<std::int32_t>(*number)));
        } else if (data.type == REG_BINARY) {
            type = "binary";
            value = tools::FromUtf8(HexDigits(data.bytes));
        } else {
            const std::optional<std::string> name = TypeName(data.type);
            return Fail("the value " + tools::ToUtf8(change.name) + " of " +
                        tools::ToUtf8(change.key) + " is of type " +
                        (name ? *name : std::to_string(data.type)) +
                        " with data an installer's Registry table cannot hold");
        }
        out += " Type=\"" + type + "\"";
        // A list has no Value attribute; its strings follow as child elements, and an empty list
        // gets none.
        if (type != "multiString") {
            out += " Value=\"";
            if (!AppendAttributeText(out, value)) {
                return FailText(change.key);
            }
            out += '"';
        }
        if (keyPath) {
            out += " KeyPath=\"yes\"";
        }
        if (type != "multiString") {
            out += " />\n";
            return true;
        }
        out += ">\n";
        for (const std::u16string& item : items) {
            out += "            <MultiStringValue>";
            std::string escaped;
            if (!AppendAttributeText(escaped, item)) {
                return FailText(change.key);
            }
            out += escaped + "</MultiStringValue>\n";
        }
        out += "          </RegistryValue>\n";
        return true;
    }

    // All three are references, so the options, the output and the error text must outlive the
    // writer.
    const WixOptions& m_options;
    std::string& m_out;
    std::string& m_error;
};

}  // namespace

bool IsWixIdentifier(const std::string& text) {
    if (text.empty() || text.size() > 72 ||
        !(std::isalpha(static_cast<unsigned char>(text[0])) || text[0] == '_')) {
        return false;
    }
    return std::all_of(text.begin(), text.end(),
                       [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '.'; });
}

std::string MakeWixIdentifier(const std::string& name) {
    std::string id;
    for (const unsigned char c : name) {
        id += std::isalnum(c) || c == '_' || c == '.' ? static_cast<char>(c) : '_';
    }
    // A first character that is neither a letter nor an underscore gets an underscore in front:
    // "2nd key" becomes "_2nd_key". Different names can end up the same, as "a-b" and "a b" both
    // give "a_b".
    if (id.empty() || !(std::isalpha(static_cast<unsigned char>(id[0])) || id[0] == '_')) {
        id.insert(id.begin(), '_');
    }
    // Cutting comes last, so that the added underscore cannot push the result past 72.
    return id.substr(0, 72);
}

bool FormatWixPlan(const WixOptions& options, const RegistryChanges& changes, std::string& text,
                   std::string& error) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "<Wix xmlns=\"http://schemas.microsoft.com/wix/2006/wi\">\n"
        "  <Fragment>\n"
        "    <ComponentGroup Id=\"" +
        options.group + "\" Directory=\"" + options.directory + "\">\n";
    ComponentWriter writer(options, out, error);
    for (std::size_t first = 0; first < changes.size();) {
        std::size_t last = first + 1;
        // Only neighbours are joined. The same key in two separate runs would give two components
        // with one id, so a key's changes must stand together, as RegistryChangeRecorder lists
        // them.
        while (last < changes.size() && changes[last].key == changes[first].key) {
            ++last;
        }
        // The end is computed from the first element because last may equal the size, which is no
        // valid index.
        if (!writer.Write(&changes[first], &changes[0] + last)) {
            return false;
        }
        first = last;
    }
    out += "    </ComponentGroup>\n  </Fragment>\n</Wix>\n";
    text = std::move(out);
    return true;
}

}  // namespace plan
