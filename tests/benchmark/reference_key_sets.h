// The plain ordered container that the registry's sub-key tables are measured against: for the
// root key of a generated script and every key of it that has sub-keys (or values), a std::set of
// the names below it, filled and emptied in the script's order, as a registration adds the keys
// and an unregistration removes them. The registry does much more per key (handles, values, the
// engine's reading of the script), but no ordered container of the same names in the same order
// misses the cache less: how its time per key grows with the key count is a floor under how the
// registry's grows.
#pragma once

#include <array>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace bench {

// Every name of the generated scripts is a letter and seven digits.
using ReferenceName = std::array<char16_t, 8>;

// One key (or value) of a script: its name and the entry it lies below, kTop for the root key.
struct ScriptEntry {
    static constexpr std::uint32_t kTop = UINT32_MAX;
    std::uint32_t parent = kTop;
    ReferenceName name{};
};

class ReferenceSets {
public:
    // entries in the script's order; an entry's parent comes before it.
    explicit ReferenceSets(std::vector<ScriptEntry> entries) : m_entries(std::move(entries)) {
        m_setOf.assign(m_entries.size(), kNoSet);
        std::size_t sets = 1;
        for (const ScriptEntry& entry : m_entries) {
            if (entry.parent != ScriptEntry::kTop && m_setOf[entry.parent] == kNoSet) {
                m_setOf[entry.parent] = static_cast<std::uint32_t>(sets++);
            }
        }
        m_sets.resize(sets);
    }

    // Adds every name below its parent; false when one was there already.
    bool Insert() {
        bool added = true;
        for (const ScriptEntry& entry : m_entries) {
            added = SetBelow(entry).insert(entry.name).second && added;
        }
        return added;
    }

    // Removes every name; false when one was missing.
    bool Erase() {
        bool removed = true;
        for (const ScriptEntry& entry : m_entries) {
            removed = SetBelow(entry).erase(entry.name) == 1 && removed;
        }
        return removed;
    }

private:
    static constexpr std::uint32_t kNoSet = UINT32_MAX;

    std::set<ReferenceName>& SetBelow(const ScriptEntry& entry) {
        return m_sets[entry.parent == ScriptEntry::kTop ? 0 : m_setOf[entry.parent]];
    }

    std::vector<ScriptEntry> m_entries;
    // The set of each entry's sub-keys, by entry; kNoSet for an entry without any.
    std::vector<std::uint32_t> m_setOf;
    std::vector<std::set<ReferenceName>> m_sets;
};

}  // namespace bench
