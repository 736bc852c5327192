/*
 * Prints the tokens of a script by driving the engine's parser without a registrar, so nothing is
 * registered. The file is read and converted first; then each round skips space, checks for the
 * end and reads one token. Tokens printed before a failure stay printed, and the failure is
 * reported with the place where its token starts.
 */
#include "tools/regscript/tokens_command.h"

#include <cstdio>
#include <string>
#include <vector>

#include "registrar/reg_script_parser.h"
#include "tools/common/hresult_text.h"
#include "tools/regscript/script_file.h"
#include "tools/regscript/token_escape.h"

namespace regscript {

namespace {

// A position in a text, counted from 1; the column counts WCHAR units.
struct TextPlace {
    std::size_t line = 1;
    std::size_t column = 1;
};

TextPlace PlaceOf(LPCWSTR text, LPCWSTR position) {
    TextPlace place;
    for (LPCWSTR unit = text; unit != position; ++unit) {
        if (*unit == WIDE('\n')) {
            ++place.line;
            place.column = 1;
        } else {
            ++place.column;
        }
    }
    return place;
}

}  // namespace

int RunTokensCommand(const std::string& path) {
    std::vector<char> bytes;
    std::string error;
    if (!ReadFileBytes(path, bytes, error)) {
        std::fprintf(stderr, "regscript: %s\n", error.c_str());
        return 2;
    }
    std::vector<WCHAR> text;
    if (const HRESULT converted = ConvertScriptBytes(bytes, text); FAILED(converted)) {
        std::fprintf(stderr, "regscript: %s: cannot convert the script text: %s\n", path.c_str(),
                     tools::DescribeHresult(converted).c_str());
        return 1;
    }

    Core::CRegScriptParser parser(text.data(), nullptr);
    Core::TokenBuffer token;
    for (;;) {
        parser.SkipSpace();
        if (*parser.Cursor() == 0) {
            return 0;
        }
        const LPCWSTR start = parser.Cursor();
        if (const HRESULT read = parser.ReadToken(token); FAILED(read)) {
            const TextPlace place = PlaceOf(text.data(), start);
            // Flushed so that the tokens already read appear before the message when both streams
            // share one destination.
            std::fflush(stdout);
            std::fprintf(stderr, "regscript: %s:%zu:%zu: reading the token there failed: %s\n",
                         path.c_str(), place.line, place.column,
                         tools::DescribeHresult(read).c_str());
            return 1;
        }
        const std::string line = EscapeToken(token) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
    }
}

}  // namespace regscript
