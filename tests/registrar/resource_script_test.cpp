// Running a registry script stored as a resource of a module file.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "registrar/reg_object.h"
#include "tests/support/program_run.h"
#include "tests/support/registry_dump.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/res_image.h"
#include "tools/common/utf8.h"

namespace {

using Core::CRegObject;
using testing_support::DumpTree;
using testing_support::Id;
using testing_support::Named;
using testing_support::ResImage;
using testing_support::ScratchDirectory;
using testing_support::WString;

constexpr WORD kEnglishUs = 0x0409;

// Takes scripts the whole way from a module file to the registry. ModuleWith writes the file into
// a scratch directory, and Run hands its path to a registrar that lives as long as the test, so
// replacements put beforehand apply to the run. Modules made under the default name share one
// path, so each has to be run before the next is written.
class ResourceScriptTest : public testing_support::RegistryTest {
protected:
    // A .res file holding script as resource "REGISTRY" 101, and returns its path.
    WString ModuleWith(const std::string& script, const std::string& name = "module.res") {
        return tools::FromUtf8(
            m_scratch.Write(name, ResImage({{Named(u"REGISTRY"), Id(101), kEnglishUs, script}}))
                .string());
    }

    HRESULT Run(const WString& module, BOOL registerMode, LPCWSTR name = MAKEINTRESOURCEW(101),
                LPCWSTR type = u"REGISTRY") {
        return m_registrar.RunResourceScript(module.c_str(), name, type, registerMode);
    }

    CRegObject& Registrar() { return m_registrar; }
    const ScratchDirectory& Scratch() const { return m_scratch; }

private:
    ScratchDirectory m_scratch;
    CRegObject m_registrar;
};

TEST_F(ResourceScriptTest, RegistersAndUnregistersTheScriptOfAModule) {
    // The replacement has to be in place before the run, because the path it holds must turn up in
    // the value the script writes.
    ASSERT_EQ(Registrar().PutReplacement(u"Module_Raw", u"C:\\Tarvon\\x.dll"), S_OK);
    const std::string script = testing_support::ReadWholeFile(EVENT_SOURCE_SCRIPT_PATH);
    const WString module = ModuleWith(script);
    ASSERT_EQ(Run(module, TRUE), S_OK);
    EXPECT_NE(DumpTree(HKEY_LOCAL_MACHINE)
                  .find("Tarvon Network Service:CategoryMessageFile=sz:"
                        "C:\\Tarvon\\x.dll\n"),
              std::string::npos);
    // Types and names given as strings match regardless of case, "#101" included.
    ASSERT_EQ(Run(module, FALSE, u"#101", u"registry"), S_OK);
    // After unregistering, System is the only line left in the dump of EventLog, with neither
    // values nor sub-keys.
    EXPECT_EQ(DumpTree(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\EventLog"),
              "System\n");
}

struct FailureCase {
    const char* name;
    std::string script;  // the REGISTRY 101 resource
    HRESULT result;
};

class ResourceScriptFailureTest : public ResourceScriptTest,
                                  public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ResourceScriptFailureTest, ReportsTheFailureAndWritesNothing) {
    const FailureCase& c = GetParam();
    EXPECT_EQ(Run(ModuleWith(c.script), TRUE), c.result);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "");
}

// A single space gets past the conversion but holds no token, hence a different code from the
// empty resource. In the last case 'x' does not convert to a number, and key A, which encloses the
// value, must not be left behind.
INSTANTIATE_TEST_SUITE_P(Scripts, ResourceScriptFailureTest,
                         ::testing::Values(
                             // The conversion refuses an empty input.
                             FailureCase{"EmptyResource", "", E_INVALIDARG},
                             FailureCase{"OneSpace", " ", DISP_E_EXCEPTION},
                             FailureCase{"UnknownRootKey", "HKXX { A }", DISP_E_EXCEPTION},
                             FailureCase{"FailingBlockIsRolledBack", "HKCU { A { val v = d 'x' } }",
                                         DISP_E_TYPEMISMATCH}),
                         [](const ::testing::TestParamInfo<FailureCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ResourceScriptTest, ModulesAndResourcesThatCannotBeRead) {
    const WString module = ModuleWith("HKCU { A }");
    // These codes are Win32 errors wrapped as HRESULTs, with the error in the low 16 bits: 0x0716
    // is 1814, resource name not found; 0x0715 is 1813, resource type not found; 2 is file not
    // found; 0xC1 is 193, bad executable format, here for a plain text file.
    EXPECT_EQ(Run(module, TRUE, MAKEINTRESOURCEW(102)), static_cast<HRESULT>(0x80070716));
    EXPECT_EQ(Run(module, TRUE, MAKEINTRESOURCEW(101), u"OTHER"), static_cast<HRESULT>(0x80070715));
    const WString missing = tools::FromUtf8((Scratch().Path() / "missing.dll").string());
    EXPECT_EQ(Run(missing, TRUE), static_cast<HRESULT>(0x80070002));
    const WString text = tools::FromUtf8(Scratch().Write("text.dll", "HKCU { A }").string());
    EXPECT_EQ(Run(text, TRUE), static_cast<HRESULT>(0x800700C1));
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "");
}

TEST_F(ResourceScriptTest, TextEmptyAfterExpansionSucceeds) {
    ASSERT_EQ(Registrar().PutReplacement(u"Nothing", u""), S_OK);
    // Text that becomes empty through expansion is a script with nothing to do, whereas an empty
    // resource is refused with E_INVALIDARG. Replacement names match across case: Nothing serves
    // %NOTHING%.
    EXPECT_EQ(Run(ModuleWith("%NOTHING%"), TRUE), S_OK);
}

// The text ends at the first NUL wherever it lies: first, in a later run of eight units, or among
// the last few; what follows it would fail to expand or to read.
TEST_F(ResourceScriptTest, ANulInTheResourceEndsTheText) {
    // The length is passed because the literal contains NULs, and without it the string would end
    // at the first one and be empty.
    const std::string after("\0%UNKNOWN% HKXX { B } \0 HKXX", 29);
    const struct {
        std::string before;
        const char* tree;
    } cases[] = {{"", ""}, {"HKCU { A }", "A\n"}, {"HKCU { A }" + std::string(21, ' '), "A\n"}};
    // The NUL lies at unit 0, 10 or 31. The case with the empty tree has to come first, since key
    // A stays in the registry once a later case has made it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before.size());
        EXPECT_EQ(Run(ModuleWith(c.before + after), TRUE), S_OK);
        // With five units of the tail, the NUL at unit 10 sits in a text of 15, behind its only
        // whole run of eight.
        EXPECT_EQ(Run(ModuleWith(c.before + after.substr(0, 5)), TRUE), S_OK);
        EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), c.tree);
    }
}

// Scripts of up to 511 bytes convert in inline storage; from 512 bytes on in a heap block.
TEST_F(ResourceScriptTest, LongScriptsTakeAHeapBlock) {
    const std::string start = "HKCU { A }";
    for (const std::size_t size : {511u, 512u}) {
        const WString module = ModuleWith(start + std::string(size - start.size(), ' '));
        // Reset after the module is written, so that the count covers the run alone.
        host::ResetAllocations();
        EXPECT_EQ(Run(module, TRUE), S_OK);
        EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), size == 511 ? 0u : 1u);
    }
    const WString module = ModuleWith("HKCU { B }" + std::string(502, ' '));
    // The script is 10 + 502 = 512 bytes, just long enough to need the heap block that is made to
    // fail. Key B must not appear; the A in the dump comes from the runs above.
    host::ScopedAllocationFailure fail(1);
    EXPECT_EQ(Run(module, TRUE), E_OUTOFMEMORY);
    EXPECT_EQ(DumpTree(HKEY_CURRENT_USER), "A\n");
}

}  // namespace
