// Registry scripts generated from a seed, for comparing two runs of the engine: mostly valid
// scripts of root blocks, nested keys with ForceRemove, NoRemove, Delete and val entries, and
// string, number and binary values, with %MODULE% and unknown references, occasional syntax
// errors, over-long tokens and bytes beyond ASCII. The same seed gives the same scripts on every
// host (the generator uses no library distribution).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

namespace testing_support {

class ScriptGenerator {
public:
    explicit ScriptGenerator(std::uint32_t seed) : m_random(seed) {}

    // The next script, as the bytes of a resource.
    std::string Next() {
        std::string script;
        const unsigned roots = 1 + Below(3);
        for (unsigned i = 0; i < roots; ++i) {
            script += Root();
            Space(script);
            script += "{";
            Space(script);
            Block(script, 0);
            if (!Chance(60)) {
                script += "}";
            }
            Space(script);
        }
        if (Chance(20)) {
            script += Pick({"'x", "}", "HKCU", "%MODULE%", "{", "garbage"});
        }
        return script;
    }

private:
    unsigned Below(unsigned bound) { return static_cast<unsigned>(m_random() % bound); }
    // True with a probability of one in n.
    bool Chance(unsigned n) { return Below(n) == 0; }

    std::string Pick(std::initializer_list<const char*> choices) {
        return *(choices.begin() + Below(static_cast<unsigned>(choices.size())));
    }

    void Space(std::string& script) { script += Pick({" ", " ", " ", "\n", "\t", "\r\n", "  "}); }

    std::string Root() {
        if (Chance(30)) {
            return Pick({"HKXX", "HKPD", "HKEY_PERFORMANCE_DATA", "hkdd", "HK"});
        }
        return Pick({"HKCU", "HKCU", "HKLM", "HKCR", "HKU", "HKEY_CURRENT_USER", "hkcu",
                     "HKEY_LOCAL_MACHINE", "HKCC", "HKEY_CLASSES_ROOT"});
    }

    std::string KeyName() {
        if (Chance(80)) {
            // Key names longer than the registry allows.
            constexpr unsigned kLengths[] = {253, 255, 256, 300};
            return "'" + std::string(kLengths[Below(4)], 'k') + "'";
        }
        if (Chance(300)) {
            // Tokens around the longest the engine reads.
            return "'" + std::string(4094 + Below(3), 'n') + "'";
        }
        if (Chance(50)) {
            return Pick({"A\\B", "%UNKNOWN%", "=", "'unterminated"});
        }
        return Pick({"A", "B", "C", "Tarvon", "'Tarvon Net'", "Software", "SYSTEM", "CLSID",
                     "typelib", "'%MODULE%'", "K%APPID%",
                     // Bytes beyond ASCII, read through the resource's code page.
                     "'caf\xe9'", "'\x80uro'", "'a''b'", "'x\\y'", "val", "Delete", "{x", "''",
                     "'%%'"});
    }

    std::string ValueName() {
        return Pick({"x", "y", "CategoryCount", "'two words'", "'%MODULE%'", "'x\\y'", "'\xff'",
                     "@", "'%MODULE_RAW%'", "''"});
    }

    std::string Value() {
        if (Chance(300)) {
            // Strings around the longest token the engine reads.
            constexpr unsigned kLengths[] = {4092, 4093, 4094, 4095, 5000};
            return "s '" + std::string(kLengths[Below(5)], 'v') + "'";
        }
        if (Chance(30)) {
            // Mostly short; now and then around 256 bytes, where a value takes a heap block.
            const unsigned digits = Chance(8) ? 508 + Below(10) : 1 + Below(40);
            std::string hex;
            for (unsigned i = 0; i < digits; ++i) {
                hex += "0123456789abcdef"[Below(16)];
            }
            return "b '" + hex + "'";
        }
        if (Chance(20)) {
            return Pick({"s '%NOPE%'", "d 'four'", "d '4294967296'", "d ''", "b 'ABC'", "m 'multi'",
                         "x 'y'", "s", "'bare'", "s 'open"});
        }
        return Pick({"s 'text'", "s '%MODULE%'", "s '%MODULE_RAW%'", "s 'at %MODULE% and %APPID%.'",
                     "s '100%%'", "s ''", "s 'it''s'", "S 'upper'", "d 5", "d '4'", "d '0x1F'",
                     "d '-1'", "D 7", "b '0aff'", "b 'zz'", "b ''", "s 'caf\xe9 \x80'"});
    }

    void Block(std::string& script, int depth) {
        const unsigned items = Below(depth == 0 ? 5 : 4);
        for (unsigned i = 0; i < items; ++i) {
            if (Chance(4)) {
                if (Chance(5)) {
                    script += "NoRemove ";
                }
                script += Pick({"val ", "val ", "VAL "});
                script += ValueName();
                script += Chance(80) ? " " : " = ";
                script += Value();
            } else {
                if (Chance(2)) {
                    script +=
                        Pick({"ForceRemove ", "NoRemove ", "Delete ", "forceremove ", "NOREMOVE "});
                }
                script += KeyName();
                if (Chance(4)) {
                    script += Chance(80) ? " " : " = ";
                    script += Value();
                }
                if (depth < 3 && Chance(2)) {
                    Space(script);
                    script += "{";
                    Space(script);
                    Block(script, depth + 1);
                    if (!Chance(50)) {
                        script += "}";
                    }
                }
            }
            Space(script);
        }
    }

    std::mt19937 m_random;
};

}  // namespace testing_support
