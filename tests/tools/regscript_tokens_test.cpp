/*
 * Runs the tokens command of regscript on script files and checks what it prints. Most cases sit
 * in a table: each row's bytes are written to a scratch file, and the output, exit status and
 * error text are compared with the row. Tokens read before a failure are still printed, so failing
 * rows can expect output too. Separate tests cover the event source script, a missing file and
 * wrong usage.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/program_run.h"

namespace {

using testing_support::ProgramResult;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

// The file is always called script, which the expected position script:2:3 relies on.
ProgramResult Tokens(const std::string& bytes) {
    ScratchDirectory directory;
    return RunProgram(REGSCRIPT_PATH, {"tokens", directory.Write("script", bytes).string()});
}

struct TokensCase {
    // Becomes part of the test's name, so it must be unique and made of letters, digits or
    // underscores.
    const char* name;
    std::string bytes;
    std::string out;
    int exitStatus;
    std::string errContains;  // empty: nothing on standard error
};

class RegscriptTokensTest : public ::testing::TestWithParam<TokensCase> {};

TEST_P(RegscriptTokensTest, PrintsEveryTokenOnALine) {
    const TokensCase& c = GetParam();
    const ProgramResult result = Tokens(c.bytes);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    if (c.errContains.empty()) {
        EXPECT_EQ(result.err, "");
    } else {
        EXPECT_NE(result.err.find(c.errContains), std::string::npos) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line: " << result.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, RegscriptTokensTest,
    ::testing::Values(
        TokensCase{"Bare", "HKLM\n{\r\n\tx = s 'a b'\n}\n", "HKLM\n{\nx\n=\ns\na b\n}\n", 0, ""},
        TokensCase{"Quotes", "'it''s' '' ''''", "it's\n\n'\n", 0, ""},
        TokensCase{"BackslashIsDoubled", "'a\\b'", "a\\\\b\n", 0, ""},
        TokensCase{"ControlUnitsAreEscaped", "'a\tb\x01' c\x0b", "a\\u0009b\\u0001\nc\\u000B\n", 0,
                   ""},
        TokensCase{"CodePage1252", "\x80 \xe9\x9f", "\xe2\x82\xac\n\xc3\xa9\xc5\xb8\n", 0, ""},
        TokensCase{"OnlyWhiteSpace", " \t\r\n", "", 0, ""},
        TokensCase{"TextEndsAtANulByte", std::string("a\0b c", 5), "a\n", 0, ""},
        TokensCase{"UnterminatedQuote", "x\n  'abc", "x\n", 1, "script:2:3: "},
        TokensCase{"TokenTooLong", "a " + std::string(4095, 'b'), "a\n", 1, "0x80020009"},
        TokensCase{"LongestToken", std::string(4094, 'b'), std::string(4094, 'b') + "\n", 0, ""},
        TokensCase{"EmptyFileFailsToConvert", "", "", 1, "0x80070057"}),
    [](const ::testing::TestParamInfo<TokensCase>& info) { return std::string(info.param.name); });

TEST(RegscriptTokens, ReadsTheEventSourceScript) {
    const ProgramResult result = RunProgram(REGSCRIPT_PATH, {"tokens", EVENT_SOURCE_SCRIPT_PATH});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    // The five expected lines are 25 characters long, line breaks included.
    EXPECT_EQ(result.out.substr(0, 25), "HKLM\n{\nNoRemove\nSYSTEM\n{\n");
    EXPECT_NE(result.out.find("\nForceRemove\nTarvon Network Service\n{\n"), std::string::npos);
    // Placeholders are listed as written, not replaced.
    EXPECT_NE(result.out.find("\nval\nCategoryMessageFile\n=\ns\n%MODULE_RAW%\n"),
              std::string::npos);
    EXPECT_EQ(result.out.substr(result.out.size() - 12), "}\n}\n}\n}\n}\n}\n");
}

TEST(RegscriptTokens, AMissingFileIsNamedAndExitsWith2) {
    const ProgramResult result = RunProgram(REGSCRIPT_PATH, {"tokens", "/nonexistent/script"});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_NE(result.err.find("/nonexistent/script"), std::string::npos) << result.err;
}

TEST(RegscriptTokens, UsageErrorsExitWith2AndHelpDescribesTheCommand) {
    // Running without a command is a usage error, not a request for help.
    EXPECT_EQ(RunProgram(REGSCRIPT_PATH, {}).exitStatus, 2);
    EXPECT_EQ(RunProgram(REGSCRIPT_PATH, {"tokens"}).exitStatus, 2);
    EXPECT_EQ(RunProgram(REGSCRIPT_PATH, {"frobnicate"}).exitStatus, 2);
    const ProgramResult help = RunProgram(REGSCRIPT_PATH, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    EXPECT_NE(help.out.find("tokens FILE"), std::string::npos);
}

}  // namespace
