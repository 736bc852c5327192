// regscript import and export --output, run as a user runs them: registry editor files in every
// encoding and form they come in, their deletions, bad lines that change nothing, and files that
// export writes and import reads back into the same registry.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/support/program_run.h"

namespace {

using testing_support::ProgramResult;
using testing_support::ReadWholeFile;
using testing_support::RunProgram;
using testing_support::ScratchDirectory;

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
const std::string kSourceKey =
    "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\System\\"
    "Tarvon Network Service";

// UTF-8 text as a UTF-16LE file with its byte-order mark; "\\uXXXX" in the text stands for the
// unit XXXX, so that a test can write lone surrogates.
std::string Utf16File(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (text.substr(i, 2) == "\\u" && i + 6 <= text.size()) {
            units +=
                static_cast<char16_t>(std::stoul(std::string(text.substr(i + 2, 4)), nullptr, 16));
            i += 6;
        } else if (byte < 0x80) {
            units += static_cast<char16_t>(byte);
            ++i;
        } else {
            // Two- and three-byte sequences are all the tests use.
            const bool three = byte >= 0xE0;
            char32_t c = three ? byte & 0x0F : byte & 0x1F;
            for (int k = 1; k <= (three ? 2 : 1); ++k) {
                c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            units += static_cast<char16_t>(c);
            i += three ? 3 : 2;
        }
    }
    std::string bytes = "\xFF\xFE";
    for (const char16_t unit : units) {
        bytes += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    }
    return bytes;
}

// count bytes "00,01,...", as hex: lists them; long enough to wrap.
std::string HexRun(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += (i == 0 ? "" : ",") + std::string(1, "0123456789abcdef"[i / 16 % 16]) +
               "0123456789abcdef"[i % 16];
    }
    return out;
}

// text count times over.
std::string Repeated(std::string_view text, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) {
        out += text;
    }
    return out;
}

// text with every LF made CR LF.
std::string Crlf(std::string_view text) {
    std::string out;
    for (const char c : text) {
        out += c == '\n' ? "\r\n" : std::string(1, c);
    }
    return out;
}

class RegscriptImportTest : public ::testing::Test {
protected:
    std::string HivePath() const { return (m_directory.Path() / "hive.reg").string(); }

    ProgramResult Regscript(const std::vector<std::string>& arguments) {
        return RunProgram(REGSCRIPT_PATH, arguments);
    }

    std::string File(const std::string& name, std::string_view bytes) const {
        return m_directory.Write(name, bytes).string();
    }

    // Imports file into the hive and expects success.
    void Import(const std::string& file, const std::string& hive) {
        const ProgramResult result = Regscript({"import", "--hive", hive, file});
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, "");
    }
    void Import(const std::string& file) { Import(file, HivePath()); }

    std::string Export(const std::string& hive, const std::string& key = {}) {
        std::vector<std::string> arguments{"export", "--hive", hive};
        if (!key.empty()) {
            arguments.push_back(key);
        }
        const ProgramResult result = Regscript(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        return result.out;
    }

    const ScratchDirectory& Directory() const { return m_directory; }

private:
    ScratchDirectory m_directory;
};

// The .reg snippet of the installers' README: importing it registers the event source as the
// library does, also over an earlier registration with something added below it.
TEST_F(RegscriptImportTest, TheInstallersReadmeSnippetRegistersTheEventSource) {
    const std::string readme = ReadWholeFile(INSTALLERS_README_PATH);
    const std::size_t start = readme.find(kHeader);
    const std::size_t end = readme.find('\n', readme.find("\"TypesSupported\""));
    ASSERT_NE(start, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    const std::string snippet = File("snippet.reg", readme.substr(start, end + 1 - start));
    ASSERT_NE(readme.find("[-" + kSourceKey + "]"), std::string::npos) << "the snippet deletes";

    const std::string module = "C:\\Program Files\\Tarvon\\TarvonEventLogMessages.dll";
    const std::string registered = (Directory().Path() / "registered.reg").string();
    ASSERT_EQ(
        Regscript({"register", "--hive", registered, "--module", module, EVENT_SOURCE_SCRIPT_PATH})
            .exitStatus,
        0);
    Import(File("earlier.reg", std::string(kHeader) + "\n\n[" + kSourceKey +
                                   "\\Added]\n\"x\"=\"y\"\n[" + kSourceKey +
                                   "]\n\"Stale\"=dword:1\n"));
    Import(snippet);
    EXPECT_EQ(ReadWholeFile(HivePath()), ReadWholeFile(registered));
}

// One set of changes, spelled in every encoding, line end and form that import takes, gives one
// registry.
TEST_F(RegscriptImportTest, EveryEncodingAndFormImportsTheSame) {
    // The registry before: a key to delete with a tree below it, values to delete and replace.
    const std::string before = std::string(kHeader) +
                               "\n\n[HKEY_CURRENT_USER\\Gone\\Below\\Deeper]\n\"v\"=\"x\"\n"
                               "[HKEY_CURRENT_USER\\Kept]\n\"old\"=\"x\"\n@=\"default\"\n"
                               "\"replaced\"=dword:1\n";
    // The changes, in UTF-8 with LF; "é" is the one character outside ASCII.
    const std::string changes =
        "; a comment\n"
        "[-HKEY_CURRENT_USER\\Gone]\n"
        "[-HKEY_CURRENT_USER\\Never\\There]\n"
        "\n"
        "[HKEY_CURRENT_USER\\Kept]\n"
        "\"old\"=-\n"
        "\"missing\"=-\n"
        "@=-\n"
        "\"replaced\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n"
        "\"caf\xC3\xA9\"=dword:0000002A\n"
        "\"bin\"=hex:00,ff,\\\n"
        "  10\n"
        "\"list\"=hex(7):\\\n"
        "  61,00,00,00,00,00\n"
        "\"qword\"=HEX(B):01,02,03,04,05,06,07,08\n"
        "  ; an indented comment\n"
        "[HKEY_CLASSES_ROOT\\.tvn]\n"
        "@=\"Tarvon.File\"\n";
    const std::string expected =
        std::string(kHeader) +
        "\n\n[HKEY_CURRENT_USER]\n\n[HKEY_CURRENT_USER\\Kept]\n"
        "\"replaced\"=\"C:\\\\Program Files\\\\\\\"q\\\"\"\n"
        "\"caf\xC3\xA9\"=dword:0000002a\n"
        "\"bin\"=hex:00,ff,10\n"
        "\"list\"=hex(7):61,00,00,00,00,00\n"
        "\"qword\"=hex(b):01,02,03,04,05,06,07,08\n\n"
        "[HKEY_LOCAL_MACHINE]\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n\n"
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.tvn]\n@=\"Tarvon.File\"\n\n";
    const std::string v5 = std::string(kHeader) + "\n\n" + changes;
    // REGEDIT4 text in code page 1252, where é is the byte 0xE9, and whose hex(7) lists hold
    // 8-bit strings.
    std::string regedit4 = "REGEDIT4\n\n" + changes;
    regedit4.replace(regedit4.find("\xC3\xA9"), 2, "\xE9");
    regedit4.replace(regedit4.find("61,00,00,00,00,00"), 17, "61,00,00");
    const struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"UTF-16LE, CR LF", Utf16File(Crlf(v5))},
        {"UTF-16LE, LF", Utf16File(v5)},
        {"UTF-8, LF", v5},
        {"UTF-8 with a byte-order mark, CR LF", "\xEF\xBB\xBF" + Crlf(v5)},
        {"REGEDIT4 in code page 1252, CR LF", Crlf(regedit4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove(HivePath());
        Import(File("before.reg", before));
        Import(File("changes.reg", c.bytes));
        EXPECT_EQ(Export(HivePath()), expected);
    }
}

TEST_F(RegscriptImportTest, ABadLineIsNamedAndChangesNothing) {
    Import(
        File("before.reg", std::string(kHeader) + "\n\n[HKEY_CURRENT_USER\\Kept]\n\"v\"=\"x\"\n"));
    const std::string hive = ReadWholeFile(HivePath());
    // Line 3 deletes and line 4 sets, so that a change made before the bad line would show.
    const std::string prefix =
        std::string(kHeader) + "\n\n[-HKEY_CURRENT_USER\\Kept]\n[HKEY_CURRENT_USER\\New]\n";
    const struct {
        const char* label;
        std::string bytes;
        int line;
        std::string message;
    } cases[] = {
        {"no header", "[HKEY_CURRENT_USER\\A]\n", 1, "the first line must be"},
        {"stray text", prefix + "\"a\"=\"b\"\njunk\n", 6, "expected a section line"},
        {"bad data", prefix + "\"a\"=dword:xyz\n", 5, "one to eight hex digits"},
        {"deleting a root", prefix + "[-HKEY_CURRENT_USER]\n", 5, "a root key cannot be deleted"},
        {"a value after a deletion", prefix + "[-HKEY_CURRENT_USER\\B]\n\"a\"=-\n", 6,
         "not a deletion"},
        {"text after a value deletion", prefix + "\"a\"=- x\n", 5, "unexpected text"},
        {"short root name", prefix + "[HKCU\\A]\n", 5, "unknown root key \"HKCU\""},
        {"continuation past the end", prefix + "\"a\"=hex:01,\\", 5, "past the end"},
        // The registry refuses to delete a key that a root key's view stands on.
        {"a change that fails",
         prefix + "[HKEY_CLASSES_ROOT\\.x]\n[-HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes]\n", 6,
         "cannot delete key HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes: registry error 5"},
        // A key deeper than any can lie, below a view two levels down.
        {"a deletion that fails", prefix + "[-HKEY_CLASSES_ROOT" + Repeated("\\k", 511) + "]\n", 5,
         ": registry error 87"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string file = File("bad.reg", c.bytes);
        const ProgramResult result = Regscript({"import", "--hive", HivePath(), file});
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(
            result.err.starts_with("regscript: " + file + ":" + std::to_string(c.line) + ": "))
            << result.err;
        EXPECT_NE(result.err.find(c.message), std::string::npos) << result.err;
        EXPECT_EQ(ReadWholeFile(HivePath()), hive);
    }
}

TEST_F(RegscriptImportTest, BadUsageAndUnreadableFilesLeaveTheHiveUntouched) {
    Import(File("before.reg", std::string(kHeader) + "\n\n[HKEY_CURRENT_USER\\Kept]\n"));
    const std::string hive = ReadWholeFile(HivePath());
    const std::string file =
        File("good.reg", std::string(kHeader) + "\n\n[HKEY_CURRENT_USER\\B]\n");
    const std::string nowhere = (Directory().Path() / "missing" / "out.reg").string();
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {"import", "--hive", HivePath()},
             {"import", "--hive", HivePath(), file, file},
             {"import", "--hive", HivePath(), "--bogus", file},
             {"import", "--hive", HivePath(), (Directory().Path() / "none.reg").string()},
             {"import", "--hive", HivePath(), Directory().Path().string()},
             {"export", "--hive", HivePath(), "--output"},
             {"export", "--hive", HivePath(), "--output", nowhere},
         }) {
        const ProgramResult result = Regscript(arguments);
        EXPECT_EQ(result.exitStatus, 2) << arguments.back() << result.err;
        EXPECT_NE(result.err, "");
        EXPECT_EQ(ReadWholeFile(HivePath()), hive);
    }
}

// What export --output writes is the registry editor's own form, and importing it into an empty
// hive gives the same registry, saved to the same bytes: names and data unit for unit, lone
// surrogates and characters outside ASCII included.
TEST_F(RegscriptImportTest, ExportedFilesImportBackIntoTheSameRegistry) {
    Import(File("seed.reg",
                Utf16File(Crlf(std::string(kHeader) +
                               "\n\n[HKEY_CURRENT_USER\\Tarvon\\Stra\xC3\x9F"
                               "e \\uD800]\n"
                               "\"lone \\uDC01\"=\"text \\uD834\"\n@=hex(2):25,00,50,00,00,00\n"
                               "\"empty\"=hex(0):\n\"long\"=hex:" +
                               HexRun(100) +
                               "\n"
                               "[HKEY_CURRENT_USER\\Tarvon\\Empty]\n"
                               "[HKEY_USERS\\S-1-5-18\\Software]\n\"d\"=dword:ffffffff\n"))));
    const std::string hive = ReadWholeFile(HivePath());
    const struct {
        const char* label;
        std::string key;
    } cases[] = {
        {"the whole registry", ""},
        {"one key", "HKEY_CURRENT_USER\\Tarvon"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string output = (Directory().Path() / "out.reg").string();
        std::vector<std::string> arguments{"export", "--hive", HivePath(), "--output", output};
        if (!c.key.empty()) {
            arguments.push_back(c.key);
        }
        const ProgramResult result = Regscript(arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(result.out, "");
        const std::string bytes = ReadWholeFile(output);
        EXPECT_TRUE(bytes.starts_with(Utf16File(std::string(kHeader) + "\r\n\r\n"))) << c.label;
        // Every LF of the file ends a CR LF.
        for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
            if (bytes.substr(i, 2) == std::string("\n\0", 2)) {
                ASSERT_EQ(bytes.substr(i - 2, 2), std::string("\r\0", 2)) << "at byte " << i;
            }
        }
        const std::string copy = (Directory().Path() / "copy.reg").string();
        std::filesystem::remove(copy);
        Import(output, copy);
        if (c.key.empty()) {
            EXPECT_EQ(ReadWholeFile(copy), hive);
        } else {
            EXPECT_EQ(Export(copy, c.key), Export(HivePath(), c.key));
            EXPECT_EQ(Export(copy).find("HKEY_USERS"), std::string::npos);
        }
    }

    // A key that does not exist writes no file.
    const std::string missing = (Directory().Path() / "missing.reg").string();
    const ProgramResult result = Regscript(
        {"export", "--hive", HivePath(), "--output", missing, "HKEY_CURRENT_USER\\Missing"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.err.find("no such key: HKEY_CURRENT_USER\\Missing"), std::string::npos)
        << result.err;
    EXPECT_FALSE(std::filesystem::exists(missing));
}

}  // namespace
