// The Windows DLL against the host engine, script by script: the DLL, run by the Windows-image
// runner, serves each script as its "REGISTRY" 101 and runs it through its own exports; the host
// engine runs the same bytes from a resource file with the replacements the library adds. Both
// must give the same HRESULT and leave the same registry, registering on a seeded registry,
// unregistering after that, and unregistering on the seeded registry alone.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/testing/registry_control.h"
#include "platform/windows/windows_api.h"
#include "registrar/reg_object.h"
#include "tests/support/library_under_test.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tests/support/res_image.h"
#include "tests/support/script_cases.h"
#include "tests/support/script_generator.h"
#include "tools/common/utf8.h"

namespace {

using testing_support::LibraryKind;
using testing_support::LibraryUnderTest;
using testing_support::LoadedLibrary;
using testing_support::MissingBuild;
using testing_support::Placement;
using testing_support::ScratchDirectory;
using testing_support::SeedTree;
using WString = std::basic_string<WCHAR>;

constexpr std::uint32_t kGeneratorSeed = 0x7A5C0DE1;
constexpr int kGeneratedScripts = 300;

// What the seeded registry holds below HKEY_LOCAL_MACHINE for every case.
const char kMachineSeed[] =
    "SOFTWARE\\Classes\\Tarvon.Test:@=sz:old\n"
    "SOFTWARE\\Tarvon:x=dword:1\n"
    "SYSTEM\\Keep\n";
// And below HKEY_CURRENT_USER for the generated cases.
const char kUserSeed[] =
    "A\\B:v=sz:x\n"
    "A:x=sz:text\n"
    "Tarvon\\Old\n"
    "Software\\Keep\n"
    "K:@=sz:d\n"
    "C\\Tarvon Net:y=dword:5\n";

// Every unit of text, beyond ASCII as \uXXXX, so that two registries compare exactly.
std::string Exact(const WCHAR* text, std::size_t units) {
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        if (text[i] >= 0x20 && text[i] < 0x7F && text[i] != '\\') {
            out += static_cast<char>(text[i]);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof(escaped), "\\u%04X", static_cast<unsigned>(text[i]));
            out += escaped;
        }
    }
    return out;
}

void DumpExact(HKEY key, const std::string& path, std::string& out) {
    testing_support::ForEachValue(
        key, [&](const WCHAR* name, DWORD nameUnits, DWORD type, const std::vector<BYTE>& data) {
            out += path + ":" + Exact(name, nameUnits) + "=" + std::to_string(type) + ":" +
                   testing_support::HexBytes(data.data(), static_cast<DWORD>(data.size())) + "\n";
        });
    testing_support::ForEachSubKey(key, [&](const WCHAR* name, DWORD nameUnits, HKEY child) {
        const std::string childPath = path + "/" + Exact(name, nameUnits);
        out += childPath + "\n";
        if (child != nullptr) {
            DumpExact(child, childPath, out);
        }
    });
}

// The whole registry, exactly.
std::string Registry() {
    std::string out;
    const std::pair<HKEY, const char*> roots[] = {{HKEY_CURRENT_USER, "HKCU"},
                                                  {HKEY_LOCAL_MACHINE, "HKLM"},
                                                  {HKEY_USERS, "HKU"},
                                                  {HKEY_CURRENT_CONFIG, "HKCC"}};
    for (const auto& [root, name] : roots) {
        DumpExact(root, name, out);
    }
    return out;
}

struct ScriptCase {
    std::string name;
    std::string userSeed;  // HKEY_CURRENT_USER before each run
    std::string script;    // the resource's bytes
};

// One step's result.
struct Step {
    HRESULT result = E_FAIL;
    std::string registry;
    bool operator==(const Step&) const = default;
};

std::string Describe(const Step& step) {
    char result[16];
    std::snprintf(result, sizeof(result), "0x%08X", static_cast<unsigned>(step.result));
    return std::string(result) + "\n" + step.registry;
}

// Register on the seed, unregister after it, unregister on the seed alone.
constexpr const char* kStepNames[] = {"register", "unregister after register",
                                      "unregister on the seed"};

void Seed(const ScriptCase& c) {
    host::ResetRegistry();
    SeedTree(HKEY_LOCAL_MACHINE, kMachineSeed);
    SeedTree(HKEY_CURRENT_USER, c.userSeed);
}

// The script's text as bytes of code page 1252; the tables' scripts are ASCII.
std::string Bytes(const WString& text) {
    std::string bytes;
    for (const WCHAR unit : text) {
        EXPECT_LT(unit, 0x80) << "a table script beyond ASCII";
        bytes += static_cast<char>(unit);
    }
    return bytes;
}

std::vector<ScriptCase> TableCases() {
    std::vector<ScriptCase> cases;
    for (const testing_support::RunCase& c : testing_support::kRunScriptCases) {
        cases.push_back({std::string("RunScript.") + c.name, c.seed, Bytes(c.script)});
    }
    const auto addWalks = [&cases](const auto& table) {
        for (const testing_support::WalkCase& c : table) {
            cases.push_back({std::string("WalkKeys.") + c.name, c.seed, Bytes(u"HKCU " + c.block)});
        }
    };
    addWalks(testing_support::kRegisterWalkCases);
    addWalks(testing_support::kUnregisterWalkCases);
    return cases;
}

// The DLL away from its preferred base and at it.
class DifferentialTest : public ::testing::TestWithParam<LibraryKind> {
protected:
    // The path the DLL is shown; a quote in it must be doubled in the replacements.
    static constexpr char16_t kPresented[] =
        u"C:\\Tarvon\\Program Files\\Tarvon's Files\\TarvonEventLogMessages.dll";

    DifferentialTest() : m_dll(GetParam(), m_scratch.Path()) {}
    void SetUp() override {
        TARVON_SKIP_IF_MISSING(MissingBuild(m_dll.Kind()));
        m_placement = m_dll.Place(u"Program Files\\Tarvon's Files");
        EXPECT_EQ(m_placement.seenPath, WString(kPresented));
    }
    ~DifferentialTest() override { host::ResetRegistry(); }

    // The three steps through the DLL.
    std::vector<Step> ThroughDll(const ScriptCase& c) {
        std::vector<Step> steps;
        std::string error;
        std::unique_ptr<LoadedLibrary> library = m_dll.Load(
            m_placement, error, std::vector<std::uint8_t>(c.script.begin(), c.script.end()));
        if (library == nullptr) {
            ADD_FAILURE() << c.name << ": " << error;
            return steps;
        }
        const auto call = [&](const char* name) {
            Step step;
            if (!library->Call(name, step.result, error)) {
                ADD_FAILURE() << c.name << ": " << name << ": " << error;
            }
            step.registry = Registry();
            steps.push_back(step);
        };
        Seed(c);
        call("DllRegisterServer");
        call("DllUnregisterServer");
        Seed(c);
        call("DllUnregisterServer");
        EXPECT_TRUE(library->Unload(error)) << c.name << ": " << error;
        return steps;
    }

    // The three steps through the host engine, from a resource file holding the script.
    std::vector<Step> ThroughEngine(const ScriptCase& c) {
        const WString module = tools::FromUtf8(
            m_scratch
                .Write("script.res",
                       testing_support::ResImage({{testing_support::Named(u"REGISTRY"),
                                                   testing_support::Id(101), 0x0409, c.script}}))
                .string());
        const auto run = [&](BOOL registerMode) {
            // A registrar of its own for each run, with the library's replacements.
            Core::CRegObject registrar;
            EXPECT_EQ(registrar.PutReplacement(u"APPID", u""), S_OK);
            EXPECT_EQ(registrar.PutReplacement(u"Module", Escaped().c_str()), S_OK);
            EXPECT_EQ(registrar.PutReplacement(u"Module_Raw", Escaped().c_str()), S_OK);
            Step step;
            step.result = registrar.RunResourceScript(module.c_str(), MAKEINTRESOURCEW(101),
                                                      u"REGISTRY", registerMode);
            step.registry = Registry();
            return step;
        };
        std::vector<Step> steps;
        Seed(c);
        steps.push_back(run(TRUE));
        steps.push_back(run(FALSE));
        Seed(c);
        steps.push_back(run(FALSE));
        return steps;
    }

    struct Tally {
        int runs = 0;
        int failures = 0;  // runs whose HRESULT is a failure
        int differences = 0;
    };

    // Runs every case both ways.
    Tally Compare(const std::vector<ScriptCase>& cases, const char* what) {
        const auto start = std::chrono::steady_clock::now();
        Tally tally;
        int& differences = tally.differences;
        int& failures = tally.failures;
        for (const ScriptCase& c : cases) {
            const std::vector<Step> engine = ThroughEngine(c);
            const std::vector<Step> dll = ThroughDll(c);
            if (dll.size() != engine.size()) {
                ++differences;
                continue;
            }
            for (std::size_t i = 0; i < engine.size(); ++i) {
                ++tally.runs;
                failures += FAILED(engine[i].result) ? 1 : 0;
                if (!(engine[i] == dll[i])) {
                    ++differences;
                    ADD_FAILURE() << c.name << ", " << kStepNames[i] << "\nscript: " << c.script
                                  << "\nengine: " << Describe(engine[i])
                                  << "\ndll: " << Describe(dll[i]);
                }
            }
        }
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        std::printf("%s: %zu scripts, %zu runs each way, %d failed runs, %d differences, %lld ms\n",
                    what, cases.size(), cases.size() * std::size(kStepNames), failures, differences,
                    static_cast<long long>(elapsed.count()));
        return tally;
    }

private:
    static WString Escaped() {
        WString escaped;
        for (const char16_t unit : WString(kPresented)) {
            escaped += unit;
            if (unit == u'\'') {
                escaped += u'\'';
            }
        }
        return escaped;
    }

    ScratchDirectory m_scratch;
    LibraryUnderTest m_dll;
    Placement m_placement;
};

TEST_P(DifferentialTest, TheEnginesTableOfScripts) {
    const std::vector<ScriptCase> cases = TableCases();
    ASSERT_GT(cases.size(), 40u);
    EXPECT_EQ(Compare(cases, "table").differences, 0);
}

TEST_P(DifferentialTest, GeneratedScripts) {
    testing_support::ScriptGenerator generator(kGeneratorSeed);
    std::vector<ScriptCase> cases;
    for (int i = 0; i < kGeneratedScripts; ++i) {
        cases.push_back({"generated #" + std::to_string(i), kUserSeed, generator.Next()});
    }
    const Tally tally = Compare(cases, "generated");
    EXPECT_EQ(tally.differences, 0);
    // Scripts that mostly fail early, or never fail, would leave paths of the engine untried.
    EXPECT_GT(tally.failures, tally.runs / 5);
    EXPECT_LT(tally.failures, tally.runs * 3 / 4);
}

// The library's own script, and the replacements as the DLL sees them: the module path lands in
// the registry unchanged.
TEST_P(DifferentialTest, TheModuleReplacementsAreTheLibrarysOwn) {
    const ScriptCase c{"module", "",
                       "HKCU { A = s '%MODULE%' { val raw = s '%Module_Raw%' val app = s "
                       "'[%APPID%]' } }"};
    const std::vector<Step> dll = ThroughDll(c);
    ASSERT_EQ(dll.size(), 3u);
    EXPECT_EQ(dll[0].result, S_OK);
    const std::string path =
        testing_support::HexBytes(reinterpret_cast<const BYTE*>(kPresented), sizeof(kPresented));
    EXPECT_NE(dll[0].registry.find("HKCU/A:=1:" + path + "\n"), std::string::npos)
        << dll[0].registry;
    EXPECT_NE(dll[0].registry.find("HKCU/A:raw=1:" + path + "\n"), std::string::npos);
    EXPECT_NE(dll[0].registry.find("HKCU/A:app=1:5b005d000000\n"), std::string::npos);
    EXPECT_EQ(ThroughEngine(c), dll);
}

INSTANTIATE_TEST_SUITE_P(Bases, DifferentialTest,
                         ::testing::Values(LibraryKind::DllAtWindowsPath,
                                           LibraryKind::DllAtPreferredBase),
                         [](const ::testing::TestParamInfo<LibraryKind>& info) {
                             return testing_support::KindName(info.param);
                         });

}  // namespace
