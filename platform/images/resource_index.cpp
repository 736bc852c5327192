// Resource keys and the look-up of resources by type, name and language.
#include "platform/images/resource_index.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>

namespace host {

namespace {

// Resource types and names become keys here, either a 16-bit integer or an upper-cased string, and
// the index is searched by them. Folding is done once, when a key is made, so that letter case no
// longer matters when keys are compared. The searches walk m_records from front to back, so among
// records with equal keys and language the earliest wins. They write the error only when they find
// nothing, and a caller must not read it after a success.
constexpr WORD kEnglishUnitedStates = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The integer that text names as "#" and a decimal number up to 65535, or -1 for any other text.
std::int32_t NumberedName(std::u16string_view text) {
    constexpr std::size_t kMaxDigits = 5;
    // The length limit also keeps the sum below from overflowing: five digits give at most 99999.
    // "#" alone is refused here, as is "#000010", while "#00010" passes and gives 10.
    if (text.size() < 2 || text.size() > kMaxDigits + 1 || text.front() != u'#') {
        return -1;
    }
    std::int32_t value = 0;
    for (const char16_t unit : text.substr(1)) {
        if (unit < u'0' || unit > u'9') {
            return -1;
        }
        value = value * 10 + (unit - u'0');
    }
    // Five digits can still pass 16 bits: "#65535" gives 65535, but "#65536" gives -1 and so stays
    // a string name.
    return value <= 0xFFFF ? value : -1;
}

// unit upper-cased by its simple mapping: ASCII without a call; a surrogate unit maps to itself.
char16_t FoldUnit(char16_t unit) {
    if (unit < 0x80) {
        return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit;
    }
    return static_cast<char16_t>(u_toupper(unit));
}

}  // namespace

ResourceKey ResourceKey::Name(std::u16string_view name) {
    std::u16string folded(name);
    // Each unit is replaced by exactly one unit, so the folded name keeps its length. ArgumentKey
    // folds with the same function, which its look-ups need in order to match.
    std::transform(folded.begin(), folded.end(), folded.begin(), FoldUnit);
    return ResourceKey(std::move(folded));
}

ResourceKey ResourceKey::FromArgument(LPCWSTR argument) {
    // A null argument counts as the integer 0 here, so the string view below is never built from
    // null.
    if (IS_INTRESOURCE(argument)) {
        return Id(static_cast<WORD>(reinterpret_cast<ULONG_PTR>(argument)));
    }
    const std::u16string_view text(argument);
    const std::int32_t number = NumberedName(text);
    return number >= 0 ? Id(static_cast<WORD>(number)) : Name(text);
}

ArgumentKey::ArgumentKey(LPCWSTR argument) {
    if (IS_INTRESOURCE(argument)) {
        m_id = static_cast<WORD>(reinterpret_cast<ULONG_PTR>(argument));
        return;
    }
    // Checking the first unit spares ordinary names the extra pass that finding their length for
    // NumberedName would take.
    if (argument[0] == u'#') {
        if (const std::int32_t number = NumberedName(argument); number >= 0) {
            m_id = static_cast<WORD>(number);
            return;
        }
    }
    // Folded in the same pass that finds the end, as long as the name fits.
    for (std::size_t length = 0;; ++length) {
        if (argument[length] == 0) {
            m_length = length;
            return;
        }
        // The end is tested before the room, so a name of exactly kInlineUnits units still fits. A
        // longer one is folded again from its start into m_long, and view() then ignores the part
        // already in m_folded.
        if (length == kInlineUnits) {
            m_long = ResourceKey::Name(argument);
            return;
        }
        m_folded[length] = FoldUnit(argument[length]);
    }
}

ResourceKeyView ArgumentKey::view() const {
    if (m_id) {
        return ResourceKeyView::Id(*m_id);
    }
    // The inline name has no terminator in m_folded, so m_length alone marks its end.
    return m_long ? ResourceKeyView(*m_long)
                  : ResourceKeyView::Folded(std::u16string_view(m_folded, m_length));
}

std::vector<const ResourceRecord*> ResourceIndex::Candidates(const ResourceKeyView& type,
                                                             const ResourceKeyView& name,
                                                             LONG* error) const {
    std::vector<const ResourceRecord*> candidates;
    bool typeFound = false;
    for (const ResourceRecord& record : m_records) {
        if (ResourceKeyView(record.type) == type) {
            typeFound = true;
            if (ResourceKeyView(record.name) == name) {
                candidates.push_back(&record);
            }
        }
    }
    // An index without records gives the data error, a type that no record has gives the type
    // error, and a known type without the name gives the name error.
    if (candidates.empty()) {
        *error = m_records.empty() ? ERROR_RESOURCE_DATA_NOT_FOUND
                 : typeFound       ? ERROR_RESOURCE_NAME_NOT_FOUND
                                   : ERROR_RESOURCE_TYPE_NOT_FOUND;
    }
    return candidates;
}

const ResourceRecord* ResourceIndex::Find(const ResourceKeyView& type, const ResourceKeyView& name,
                                          LONG* error) const {
    // One pass, no list: the first candidate of the neutral language, else the first of English
    // (United States), else the first candidate.
    const ResourceRecord* first = nullptr;
    const ResourceRecord* english = nullptr;
    bool typeFound = false;
    for (const ResourceRecord& record : m_records) {
        if (ResourceKeyView(record.type) != type) {
            continue;
        }
        typeFound = true;
        if (ResourceKeyView(record.name) != name) {
            continue;
        }
        if (record.language == LANG_NEUTRAL) {
            return &record;
        }
        // With languages 0x0407, 0x0409 and 0 in that order, the third record is returned from the
        // test above; without it, the second is chosen here.
        if (english == nullptr && record.language == kEnglishUnitedStates) {
            english = &record;
        }
        if (first == nullptr) {
            first = &record;
        }
    }
    // A neutral match has already returned and an English one also sets first, so null here means
    // that nothing matched.
    if (first == nullptr) {
        *error = m_records.empty() ? ERROR_RESOURCE_DATA_NOT_FOUND
                 : typeFound       ? ERROR_RESOURCE_NAME_NOT_FOUND
                                   : ERROR_RESOURCE_TYPE_NOT_FOUND;
        return nullptr;
    }
    return english != nullptr ? english : first;
}

const ResourceRecord* ResourceIndex::FindExact(const ResourceKeyView& type,
                                               const ResourceKeyView& name, WORD language,
                                               LONG* error) const {
    const std::vector<const ResourceRecord*> candidates = Candidates(type, name, error);
    for (const ResourceRecord* record : candidates) {
        if (record->language == language) {
            return record;
        }
    }
    // With no candidates, the error that Candidates set stands. Otherwise only the language is
    // missing, and no other language is substituted.
    if (!candidates.empty()) {
        *error = ERROR_RESOURCE_LANG_NOT_FOUND;
    }
    return nullptr;
}

bool ResourceIndex::Holds(const void* record) const {
    // Compared as integers: the address may belong to no array at all.
    const auto address = reinterpret_cast<std::uintptr_t>(record);
    const auto first = reinterpret_cast<std::uintptr_t>(m_records.data());
    const std::uintptr_t bytes = m_records.size() * sizeof(ResourceRecord);
    // The lower bound is tested first, so the subtraction cannot wrap. The remainder refuses
    // addresses inside a record: of three records of S bytes, offsets 0, S and 2S pass, while S +
    // 1 and 3S do not.
    return address >= first && address - first < bytes &&
           (address - first) % sizeof(ResourceRecord) == 0;
}

}  // namespace host
