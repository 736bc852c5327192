// The export catalogue against what the runner serves: every served function is one its DLL
// exports, with an ordinal that names it back, and the catalogue answers as the toolchain's
// import libraries do.
#include "pe_runner/system/export_catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "pe_runner/system/import_table.h"

namespace {

using pe_runner::CatalogueDll;
using pe_runner::FindCatalogueDll;

// Starts from the runner's served list and asks the catalogue about each entry, so a served
// function whose DLL or name the catalogue lacks fails here under its "dll!function" trace.
TEST(ExportCatalogueTest, EveryServedFunctionIsExportedAndFoundByItsOrdinal) {
    const std::vector<pe_runner::ServedImport> served = pe_runner::ServedImports();
    // With an empty list the loop below would check nothing and the test would still pass.
    ASSERT_FALSE(served.empty());
    for (const pe_runner::ServedImport& import : served) {
        const std::string name = std::string(import.dll) + "!" + import.definition->function;
        SCOPED_TRACE(name);
        const CatalogueDll* dll = FindCatalogueDll(import.dll);
        ASSERT_NE(dll, nullptr);
        EXPECT_TRUE(pe_runner::Exports(*dll, import.definition->function));
        const std::optional<std::uint16_t> ordinal =
            pe_runner::OrdinalOf(*dll, import.definition->function);
        ASSERT_TRUE(ordinal);
        // Name to ordinal and back must give the same name; two functions sharing an ordinal would
        // break this for at least one of them.
        EXPECT_EQ(pe_runner::FunctionAtOrdinal(*dll, *ordinal), import.definition->function);
        EXPECT_GE(import.definition->since, pe_runner::kFirstX64Windows);
    }
}

TEST(ExportCatalogueTest, AnswersAsTheImportLibrariesList) {
    for (const CatalogueDll& dll : pe_runner::CatalogueDlls()) {
        SCOPED_TRACE(std::string(dll.name));
        EXPECT_GT(dll.exports.size(), 100u);
        // is_sorted accepts equal neighbours, so this proves the order of the names but not that
        // they are unique.
        EXPECT_TRUE(std::is_sorted(dll.exports.begin(), dll.exports.end()));
    }
    const CatalogueDll* kernel32 = FindCatalogueDll("kernel32");
    ASSERT_NE(kernel32, nullptr);
    // The DLL name matches in either case and with or without ".dll", and both spellings must give
    // the same catalogue entry, since the pointers are compared.
    EXPECT_EQ(FindCatalogueDll("KERNEL32.DLL"), kernel32);
    EXPECT_EQ(FindCatalogueDll("kernelbase.dll"), nullptr);
    EXPECT_TRUE(pe_runner::Exports(*kernel32, "GetTickCount"));
    EXPECT_TRUE(pe_runner::Exports(*kernel32, "GetSystemTimePreciseAsFileTime"));
    EXPECT_FALSE(pe_runner::Exports(*kernel32, "GetNativeSystemInfoEx"));
    // Function names, unlike DLL names, are matched with their case.
    EXPECT_FALSE(pe_runner::Exports(*kernel32, "gettickcount"));
    EXPECT_FALSE(pe_runner::FunctionAtOrdinal(*kernel32, 0));

    // OLEAUT32 keeps its ordinals on every Windows.
    const CatalogueDll* oleaut32 = FindCatalogueDll("OleAut32.dll");
    ASSERT_NE(oleaut32, nullptr);
    EXPECT_EQ(pe_runner::FunctionAtOrdinal(*oleaut32, 277), "VarUI4FromStr");
    EXPECT_EQ(pe_runner::OrdinalOf(*oleaut32, "VarUI4FromStr"), 277);
    EXPECT_FALSE(pe_runner::FunctionAtOrdinal(*oleaut32, 1));
}

}  // namespace
