// The runner over the probe DLLs (probes/probe_library.cpp): start-up and shut-down in the loader's
// order, crashes and runaways reported with the address and the nearest symbol, imports passed
// bad pointers, thread-local storage, the guest heap and its counted
// allocations, relocation, and a C++ exception thrown and caught inside the DLL.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pe_runner/image/pe_image.h"
#include "pe_runner/pe_library.h"
#include "pe_runner/processor/guest_memory.h"
#include "platform/testing/heap_control.h"
#include "platform/testing/process_control.h"

namespace {

using pe_runner::LoadOptions;
using pe_runner::PeLibrary;

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::ResetProcessControls();
        host::ResetAllocations();
    }
    void TearDown() override {
        host::ResetProcessControls();
        host::ResetAllocations();
    }

    static std::unique_ptr<PeLibrary> Load(const LoadOptions& options = {}) {
        std::string error;
        std::unique_ptr<PeLibrary> library = PeLibrary::Load(PROBE_LIBRARY_PATH, options, error);
        EXPECT_NE(library, nullptr) << error;
        return library;
    }

    // The export's rax; the test fails when the call does.
    static std::uint64_t Call(PeLibrary& library, const char* name) {
        std::uint64_t result = 0;
        std::string error;
        EXPECT_TRUE(library.CallExport(name, result, error)) << name << ": " << error;
        return result;
    }

    // The probe's file as the loader reads it; the test fails when it does not parse.
    static std::optional<pe_runner::PeImage> ParseProbe() {
        std::ifstream file(PROBE_LIBRARY_PATH, std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), {});
        std::string error;
        std::optional<pe_runner::PeImage> image =
            pe_runner::PeImage::Parse(std::move(bytes), "probe_library.dll", error);
        EXPECT_TRUE(image) << error;
        return image;
    }

    static std::string DebugOutput() {
        const std::u16string text = host::TakeDebugOutput();
        return std::string(text.begin(), text.end());
    }
};

TEST_F(ProbeTest, StartsAndStopsInTheLoadersOrder) {
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    // TLS callbacks first, then the entry point, whose C run-time start-up runs the static
    // constructors through _initterm before DllMain.
    EXPECT_EQ(DebugOutput(), "tls-attach\nconstructor\nmain-attach\n");
    EXPECT_GT(library->LastCallInstructions(), 0u);

    std::string error;
    ASSERT_TRUE(library->Unload(error)) << error;
    EXPECT_EQ(DebugOutput(), "main-detach\ndestructor\ntls-detach\n");
    EXPECT_TRUE(library->Unload(error));
    EXPECT_EQ(DebugOutput(), "");
    std::uint64_t result = 0;
    EXPECT_FALSE(library->CallExport("CheckHeap", result, error));
}

TEST_F(ProbeTest, ALibraryWhoseEntryPointRefusesIsNotLoaded) {
    std::string error;
    EXPECT_EQ(PeLibrary::Load(REFUSING_PROBE_PATH, {}, error), nullptr);
    EXPECT_NE(error.find("DllMain returned FALSE"), std::string::npos) << error;
    // As on Windows, the refusing library is told DLL_PROCESS_DETACH.
    EXPECT_EQ(DebugOutput(),
              "tls-attach\nconstructor\nmain-attach\nmain-detach\ndestructor\n"
              "tls-detach\n");
}

TEST_F(ProbeTest, FailedRunsNameTheAddressAndTheNearestSymbol) {
    struct Case {
        const char* name;
        std::uint64_t instructionLimit;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"WriteThroughNull",
         100'000,
         {"invalid write of 8 bytes at 0x0 by code at 0x", "(WriteThroughNull+0x"}},
        {"WriteToReadOnlyData",
         100'000,
         {"invalid write of 4 bytes at 0x", "(WriteToReadOnlyData+0x"}},
        {"SpinForever",
         10'000,
         {"instruction limit of 10000 exceeded at 0x", "(near SpinForever+0x"}},
        {"PassBadString",
         100'000,
         {"KERNEL32.dll!OutputDebugStringW from 0x", "argument 1 (0x10) is no valid string"}},
        {"CallAbort", 100'000, {"the DLL called abort from 0x", "(CallAbort+0x"}},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        LoadOptions options;
        options.instructionLimit = test.instructionLimit;
        std::unique_ptr<PeLibrary> library = Load(options);
        ASSERT_NE(library, nullptr);
        std::uint64_t result = 0;
        std::string error;
        EXPECT_FALSE(library->CallExport(test.name, result, error));
        for (const std::string& part : test.expected) {
            EXPECT_NE(error.find(part), std::string::npos) << error;
        }
        if (test.instructionLimit == 10'000) {
            EXPECT_EQ(library->LastCallInstructions(), test.instructionLimit);
        }
        // The process survives a failed run: the next call starts afresh.
        EXPECT_EQ(Call(*library, "IncrementTlsValue"), 1235u);
        EXPECT_TRUE(library->Unload(error)) << error;
    }
}

TEST_F(ProbeTest, PagesKeepTheirSectionsProtectionUntilItIsChanged) {
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "ChangeAConstant"), 6u);
    // Protected again, the page refuses the write.
    std::uint64_t result = 0;
    std::string error;
    EXPECT_FALSE(library->CallExport("WriteToReadOnlyData", result, error));
    EXPECT_NE(error.find("invalid write of 4 bytes"), std::string::npos) << error;
}

TEST_F(ProbeTest, ThirtyTwoBitArgumentsIgnoreTheUpperHalfOfTheirRegister) {
    LoadOptions options;
    options.presentedPath = u"C:\\Probe\\probe_library.dll";
    std::unique_ptr<PeLibrary> library = Load(options);
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "PassGarbageInUpperHalves"), options.presentedPath.size());
}

TEST_F(ProbeTest, ThreadLocalStorageKeepsItsValuesBetweenCalls) {
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    // The image's TLS block, initialised from its template.
    EXPECT_EQ(Call(*library, "IncrementTlsValue"), 1235u);
    EXPECT_EQ(Call(*library, "IncrementTlsValue"), 1236u);
    // The compiler's thread_local, kept through TlsAlloc and TlsGetValue.
    EXPECT_EQ(Call(*library, "IncrementThreadLocal"), 11u);
    EXPECT_EQ(Call(*library, "IncrementThreadLocal"), 12u);
}

TEST_F(ProbeTest, TheHeapAllocatesReusesAndCountsItsAllocations) {
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "CheckHeap"), 0u);

    host::ResetAllocations();
    EXPECT_EQ(Call(*library, "AllocateOnce"), 0u);
    EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), 1u);
    {
        const host::ScopedAllocationFailure failure(1);
        EXPECT_EQ(Call(*library, "AllocateOnce"), 12u);  // ENOMEM
        EXPECT_EQ(host::AllocationCount(host::Allocation::Malloc), 1u);
    }
}

TEST_F(ProbeTest, AMovedImageIsRelocated) {
    const std::optional<pe_runner::PeImage> image = ParseProbe();
    ASSERT_TRUE(image);

    // Away from its preferred base by default, as a dynamic-base image is loaded.
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    const std::uint64_t base = Call(*library, "ModuleBase");
    EXPECT_NE(base, image->PreferredBase());
    EXPECT_EQ(base % 0x10000, 0u);
    // Code that reaches data through absolute addresses works where the image now lies.
    EXPECT_EQ(Call(*library, "CheckHeap"), 0u);
    EXPECT_EQ(Call(*library, "IncrementTlsValue"), 1235u);
    EXPECT_EQ(Call(*library, "ThrowAndCatch"), 704u);
}

TEST_F(ProbeTest, TheImageSitsAtItsPreferredBaseOnRequest) {
    const std::optional<pe_runner::PeImage> image = ParseProbe();
    ASSERT_TRUE(image);
    ASSERT_TRUE(image->DynamicBase());

    LoadOptions options;
    options.atPreferredBase = true;
    std::unique_ptr<PeLibrary> library = Load(options);
    ASSERT_NE(library, nullptr);
    const std::uint64_t base = Call(*library, "ModuleBase");
    // Moved only when the host holds that address (a sanitizer's shadow memory may), as Windows
    // moves an image whose base is taken.
    if (base != image->PreferredBase()) {
        EXPECT_FALSE(pe_runner::HostMapping::Create(image->SizeOfImage(), image->PreferredBase(), 0,
                                                    false, false))
            << "the image moved from a free preferred base";
    }
    EXPECT_EQ(Call(*library, "ThrowAndCatch"), 704u);
}

TEST_F(ProbeTest, GetModuleFileNameGivesThePresentedPath) {
    LoadOptions options;
    options.presentedPath = u"C:\\Probe Folder\\probe_library.dll";
    std::unique_ptr<PeLibrary> library = Load(options);
    ASSERT_NE(library, nullptr);
    DebugOutput();
    EXPECT_EQ(Call(*library, "WriteModulePath"), options.presentedPath.size());
    EXPECT_EQ(DebugOutput(), "C:\\Probe Folder\\probe_library.dll");

    // A path that does not fit MAX_PATH units comes cut to 259 and a NUL.
    options.presentedPath = u"C:\\" + std::u16string(300, u'x') + u".dll";
    std::unique_ptr<PeLibrary> longer = Load(options);
    ASSERT_NE(longer, nullptr);
    DebugOutput();
    EXPECT_EQ(Call(*longer, "WriteModulePath"), 260u);
    EXPECT_EQ(DebugOutput(), "C:\\" + std::string(256, 'x'));

    // Without one, the host path the file was loaded from.
    std::unique_ptr<PeLibrary> unpresented = Load();
    ASSERT_NE(unpresented, nullptr);
    DebugOutput();
    Call(*unpresented, "WriteModulePath");
    EXPECT_EQ(DebugOutput(),
              std::filesystem::absolute(PROBE_LIBRARY_PATH).lexically_normal().string());
}

TEST_F(ProbeTest, AnExceptionIsCaughtThroughFramesWithDestructors) {
    std::unique_ptr<PeLibrary> library = Load();
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(Call(*library, "ThrowAndCatch"), 704u);
    EXPECT_EQ(Call(*library, "ThrowAndCatch"), 704u);
}

}  // namespace
