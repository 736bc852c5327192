/*
 * Checks that EscapeToken turns a UTF-16 token into one line of UTF-8, escaping backslashes,
 * control characters and unpaired surrogates.
 */
#include "tools/regscript/token_escape.h"

#include <gtest/gtest.h>

namespace {

TEST(EscapeToken, KeepsEveryTokenOnOneLine) {
    struct Case {
        std::u16string token;
        std::string line;
    };
    // In the last row the low surrogate comes first, so the two form no pair.
    for (const Case& c : {
             Case{u"", ""},
             Case{u"plain text", "plain text"},
             Case{u"a\\b", "a\\\\b"},
             Case{u"\t\n\r\x1f", "\\u0009\\u000A\\u000D\\u001F"},
             Case{u"\u00e9\u20ac", "\xc3\xa9\xe2\x82\xac"},
             Case{u"\U0001F600", "\xf0\x9f\x98\x80"},
             Case{u"a\xd800z", "a\\uD800z"},
             Case{u"\xdc00\xd83d", "\\uDC00\\uD83D"},
         }) {
        EXPECT_EQ(regscript::EscapeToken(c.token.c_str()), c.line);
    }
}

}  // namespace
