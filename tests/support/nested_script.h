// Scripts of deeply nested blocks, and the keys they create.
#pragma once

#include <string>

#include "platform/windows/windows_api.h"

namespace testing_support {

// "{ k { k { ... } } }": a block with levels blocks nested below it, each below a key "k".
inline std::basic_string<WCHAR> NestedBlocks(int levels) {
    std::basic_string<WCHAR> text = u"{";
    for (int i = 0; i < levels; ++i) {
        text += u" k {";
    }
    for (int i = 0; i <= levels; ++i) {
        text += u" }";
    }
    return text;
}

// The keys "k", "k\k", ... levels deep, one per line, as DumpTree lists them.
inline std::string NestedKeys(int levels) {
    std::string tree;
    std::string path;
    for (int i = 0; i < levels; ++i) {
        path += path.empty() ? "k" : "\\k";
        tree += path + "\n";
    }
    return tree;
}

}  // namespace testing_support
