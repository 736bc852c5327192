/*
 * Turns Windows paths into host paths by a list of prefix pairs. Add checks one pair and stores it
 * trimmed of trailing separators, and Map relies on that trimmed form both to find where a prefix
 * ends and to join the rest of the path. Map looks through the whole list, so the order of Add
 * calls matters only when the same prefix is given twice.
 */
#include "tools/evtfmt/path_map.h"

#include <algorithm>

#include "platform/windows/windows_api.h"
#include "tools/common/utf8.h"
#include "tools/common/windows_path.h"

namespace evtfmt {

namespace {

// True when path starts with prefix, compared as lstrcmpiW compares names.
bool StartsWithIgnoringCase(std::u16string_view path, std::u16string_view prefix) {
    if (path.size() < prefix.size()) {
        return false;
    }
    // lstrcmpiW reads up to a NUL, which a view need not have at its end, so both sides are copied
    // and path is first cut to the prefix's length.
    const std::u16string head(path.substr(0, prefix.size()));
    const std::u16string wanted(prefix);
    return lstrcmpiW(head.c_str(), wanted.c_str()) == 0;
}

}  // namespace

bool PathMap::Add(std::string_view mapping, std::string& error) {
    const std::size_t equals = mapping.find('=');
    std::string_view prefix = mapping.substr(0, equals);
    const std::string_view host =
        equals == std::string_view::npos ? std::string_view() : mapping.substr(equals + 1);
    // A mapping without '=' leaves host empty and is refused here too. The added backslash lets a
    // bare "C:" be tested as the root "C:\".
    if (tools::WindowsRootLength(std::string(prefix) + "\\") == 0 || host.empty()) {
        error =
            "--map takes WINDOWS_PREFIX=HOST_DIR, WINDOWS_PREFIX an absolute Windows path "
            "(C:\\... or \\\\server\\share), not '" +
            std::string(mapping) + "'";
        return false;
    }
    // "C:\" is kept as "C:", so that in "C:\a" a backslash follows the prefix, as Map demands.
    while (prefix.ends_with('\\')) {
        prefix.remove_suffix(1);
    }
    std::u16string directory = tools::FromUtf8(host);
    // A lone "/" stays, as an empty directory would no longer name the root.
    while (directory.size() > 1 && directory.back() == u'/') {
        directory.pop_back();
    }
    m_mappings.push_back({tools::FromUtf8(prefix), std::move(directory)});
    return true;
}

std::u16string PathMap::Map(std::u16string_view path) const {
    const Mapping* best = nullptr;
    for (const Mapping& mapping : m_mappings) {
        const std::size_t length = mapping.windowsPrefix.size();
        // The prefix must end at a path component: "C:\App" takes "C:\App" and "C:\App\x.dll" but
        // not "C:\Apple\x.dll". Of two equally long matches the one added first stays.
        if (StartsWithIgnoringCase(path, mapping.windowsPrefix) &&
            (path.size() == length || path[length] == u'\\') &&
            (best == nullptr || length > best->windowsPrefix.size())) {
            best = &mapping;
        }
    }
    if (best == nullptr) {
        return std::u16string(path);
    }
    // With "C:\App=/srv/app", "C:\App\en\x.dll" leaves "/en/x.dll" here, then "en/x.dll" after its
    // leading slashes are skipped, and gives "/srv/app/en/x.dll".
    std::u16string rest(path.substr(best->windowsPrefix.size()));
    std::replace(rest.begin(), rest.end(), u'\\', u'/');
    const std::size_t start = rest.find_first_not_of(u'/');
    if (start == std::u16string::npos) {
        return best->hostDirectory;
    }
    std::u16string mapped = best->hostDirectory;
    if (mapped.back() != u'/') {
        mapped += u'/';
    }
    return mapped + rest.substr(start);
}

std::vector<std::u16string> PathMap::MapAll(const std::vector<std::u16string>& paths) const {
    std::vector<std::u16string> mapped;
    mapped.reserve(paths.size());
    for (const std::u16string& path : paths) {
        mapped.push_back(Map(path));
    }
    return mapped;
}

}  // namespace evtfmt
