// The image parser over the library's Windows DLL: what it reads of a well-formed image, and the
// clear refusal of images corrupted in each structure it follows. Any corruption of the headers
// or directories must be refused or accepted, never crash (this runs under the sanitizers too).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "pe_runner/image/pe_image.h"
#include "pe_runner/pe_library.h"
#include "tests/support/program_run.h"
#include "tests/support/required_build.h"

namespace {

using pe_runner::PeImage;
using Bytes = std::vector<std::uint8_t>;

// Handed to the parser as the name to report. The tests below expect it, with a colon and a space,
// at the start of each refusal.
const char* const kFileName = "TarvonEventLogMessages.dll";

// Reads the file anew on each call, byte for byte, as stream buffer iterators skip no whitespace.
// A file that cannot be opened gives an empty vector, so the tests check for the build first.
Bytes ReadLibrary() {
    std::ifstream file(WINDOWS_LIBRARY_PATH, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(file)), {});
}

// Copies with memcpy because header fields need not be aligned for T; the bytes are taken in host
// order, which matches the format on a little-endian machine. The offset is compared first so that
// the subtraction cannot wrap: with 10 bytes, a 4-byte read at 8 finds 2 left and fails. A failed
// read marks the test as failed and returns zero.
template <typename T>
T Get(const Bytes& bytes, std::uint64_t offset) {
    T value{};
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        ADD_FAILURE() << "reading " << sizeof(T) << " bytes at " << offset << " of "
                      << bytes.size();
        return value;
    }
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}

// Has the bounds of Get and never grows the file: a write that does not fit fails the test and
// changes nothing. Callers name T, because it sets the field's width; a plain 0x14C would be
// deduced as int and overwrite 4 bytes instead of 2.
template <typename T>
void Put(Bytes& bytes, std::uint64_t offset, T value) {
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) {
        ADD_FAILURE() << "writing " << sizeof(T) << " bytes at " << offset << " of "
                      << bytes.size();
        return;
    }
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}

// Where the structures of the unmodified file lie.
struct Layout {
    // Must be given an undamaged file, as it follows the offsets it reads. The order counts: the 4
    // bytes after the PE signature's start lead to the file header, its 20 bytes to the optional
    // header, and the size stored at +16 to the section table.
    explicit Layout(const Bytes& bytes) {
        fileHeader = Get<std::uint32_t>(bytes, 0x3C) + 4ull;
        optional = fileHeader + 20;
        sections = optional + Get<std::uint16_t>(bytes, fileHeader + 16);
        sectionCount = Get<std::uint16_t>(bytes, fileHeader + 2);
        sizeOfHeaders = Get<std::uint32_t>(bytes, optional + 60);
        for (std::uint32_t i = 0; i < sectionCount; ++i) {
            // A section header has 40 bytes, with the RVA at +12, the size of the raw data at +16
            // and its file offset at +20.
            const std::uint64_t header = sections + 40ull * i;
            m_sections.push_back({Get<std::uint32_t>(bytes, header + 12),
                                  Get<std::uint32_t>(bytes, header + 16),
                                  Get<std::uint32_t>(bytes, header + 20)});
        }
    }

    // Gives the place of the directory's 8-byte entry (RVA, then size), not of the directory
    // itself, which At finds. In PE32+ the entries start at 112, so relocations, index 5, are at
    // 112 + 40 = 152.
    std::uint64_t Directory(unsigned index) const { return optional + 112 + 8ull * index; }
    // Counts from 0, while the parser's messages count from 1: Section(0) is "section 1 (.text)".
    std::uint64_t Section(unsigned index) const { return sections + 40ull * index; }

    // The file offset of rva.
    std::uint64_t At(const Bytes& bytes, unsigned directory, std::uint64_t into = 0) const {
        // The directory's RVA comes from the bytes passed in, but is mapped through the sections
        // saved by the constructor. Damage to the section table therefore does not disturb the
        // result, while damage to this directory's entry does.
        const std::uint64_t rva = Get<std::uint32_t>(bytes, Directory(directory)) + into;
        for (const SectionPlace& section : m_sections) {
            // Bounded by the raw size, since only bytes stored in the file have an offset. For a
            // section at RVA 0x1000 with 0x200 raw bytes at 0x400, RVA 0x1010 gives 0x410 and RVA
            // 0x1200 is not found. The first comparison keeps the unsigned difference from
            // wrapping.
            if (rva >= section.rva && rva - section.rva < section.rawBytes) {
                return section.rawOffset + (rva - section.rva);
            }
        }
        ADD_FAILURE() << "no file offset for RVA " << rva;
        return 0;
    }

    // These are offsets into the file, not RVAs.
    std::uint64_t fileHeader = 0;
    std::uint64_t optional = 0;
    std::uint64_t sections = 0;
    std::uint32_t sectionCount = 0;
    std::uint32_t sizeOfHeaders = 0;

private:
    struct SectionPlace {
        std::uint32_t rva;
        std::uint32_t rawBytes;
        std::uint32_t rawOffset;
    };
    std::vector<SectionPlace> m_sections;
};

// The values are the format's fixed positions in the data directory table, so they cannot be
// renumbered.
enum DirectoryIndex : unsigned {
    kExports = 0,
    kImports = 1,
    kResources = 2,
    kRelocations = 5,
    kTls = 9,
};

// Takes the bytes by value so that a test can move its damaged copy in.
std::optional<PeImage> Parse(Bytes bytes, std::string& error) {
    return PeImage::Parse(std::move(bytes), kFileName, error);
}

TEST(PeImageTest, ReadsWhatTheLoaderNeeds) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    std::string error;
    const std::optional<PeImage> image = Parse(ReadLibrary(), error);
    ASSERT_TRUE(image) << error;
    // Windows places images on 64 KiB boundaries.
    EXPECT_EQ(image->PreferredBase() % 0x10000, 0u);
    EXPECT_TRUE(image->Relocatable());
    EXPECT_NE(image->EntryPointRva(), 0u);
    ASSERT_NE(image->FindExport("DllRegisterServer"), nullptr);
    ASSERT_NE(image->FindExport("DllUnregisterServer"), nullptr);
    EXPECT_EQ(image->FindExport("DllMain"), nullptr);
    // Found by ordinal as by name.
    const std::uint16_t ordinal = image->FindExport("DllRegisterServer")->ordinal;
    // Compares pointers: both lookups must end at the same entry, not at equal copies.
    EXPECT_EQ(image->FindExport(ordinal), image->FindExport("DllRegisterServer"));
    // The explicit type selects the lookup by ordinal; a bare 0 could also be taken as a null
    // name.
    EXPECT_EQ(image->FindExport(std::uint16_t{0}), nullptr);
    // Windows 6.0 and a dynamic base, as the header says.
    EXPECT_EQ(image->OperatingSystemVersion(), 0x0600);
    EXPECT_EQ(image->SubsystemVersion(), 0x0600);
    EXPECT_TRUE(image->DynamicBase());

    // OLEAUT32 by ordinal 277 and nothing else by ordinal; the registry by name.
    unsigned byOrdinal = 0;
    bool registry = false;
    for (const pe_runner::ImageImport& import : image->Imports()) {
        if (import.byOrdinal) {
            ++byOrdinal;
            EXPECT_EQ(import.dll, "OLEAUT32.dll");
            EXPECT_EQ(import.ordinal, 277);
        }
        registry =
            registry || (import.dll == "ADVAPI32.dll" && import.function == "RegCreateKeyExW");
    }
    EXPECT_EQ(byOrdinal, 1u);
    EXPECT_TRUE(registry);

    // The registration script: "REGISTRY" 101, inside the image.
    bool script = false;
    for (const pe_runner::ImageResource& resource : image->Resources()) {
        // Type and name each hold either a string or a number, and get_if gives null for the other
        // kind. This resource has a named type and a numbered name.
        const auto* type = std::get_if<std::u16string>(&resource.type);
        const auto* name = std::get_if<std::uint16_t>(&resource.name);
        if (type != nullptr && *type == u"REGISTRY" && name != nullptr && *name == 101) {
            script = true;
            EXPECT_GT(resource.size, 0u);
            // Widened to 64 bits so that a huge size cannot wrap around and pass.
            EXPECT_LE(std::uint64_t{resource.dataRva} + resource.size, image->SizeOfImage());
            // As a data file holds it: at its file offset, the same bytes.
            const std::optional<std::uint32_t> offset = image->FileOffsetOf(resource.dataRva);
            ASSERT_TRUE(offset);
            const Bytes file = ReadLibrary();
            // Reads the file itself at the returned offset, which shows that the RVA was mapped to
            // the right place and not merely to some place.
            EXPECT_EQ(std::string(file.begin() + *offset, file.begin() + *offset + 4), "HKLM");
        }
    }
    EXPECT_TRUE(script);
    // SizeOfImage is the first RVA past the image, so it has no file offset.
    EXPECT_FALSE(image->FileOffsetOf(image->SizeOfImage()));

    // The protections cover the image page by page; the headers are read-only.
    ASSERT_FALSE(image->Ranges().empty());
    EXPECT_EQ(image->Ranges().front().rva, 0u);
    EXPECT_EQ(image->Ranges().front().access, pe_runner::kAccessRead);
    std::uint64_t covered = 0;
    for (const pe_runner::ImageRange& range : image->Ranges()) {
        // Each range must start where the one before it ended, which rules out gaps, overlaps and
        // disorder: after a first range of 0x1000 bytes the next must start at 0x1000.
        EXPECT_EQ(range.rva, covered);
        covered += range.size;
    }
    EXPECT_GE(covered, image->SizeOfImage());
}

TEST(PeImageTest, CorruptImagesAreRefusedWithAClearError) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const Bytes original = ReadLibrary();
    const Layout layout(original);
    // A change made in place to a copy of the good file, and a part of the message it must cause.
    struct Case {
        const char* expected;
        std::function<void(Bytes&)> corrupt;
    };
    const std::uint64_t fileHeader = layout.fileHeader;
    const std::uint64_t optional = layout.optional;
    // Each case damages one thing so that the parser gets as far as the check it names. An
    // optional header of 120 bytes holds the 112 fixed ones and a single directory entry; 1u << 30
    // is the 1073741824 in its message; 0x5010 is a relocation of type 5, the top four bits, at
    // page offset 0x10. The lambdas refer to locals of this test, so they must run before it
    // returns.
    const Case cases[] = {
        {"the file is no Windows image (no MZ signature)", [](Bytes& b) { b[0] = 'X'; }},
        {"the file is no Windows image (no MZ signature)", [](Bytes& b) { b.clear(); }},
        {"the NT headers pass the end of the file",
         [](Bytes& b) { Put<std::uint32_t>(b, 0x3C, static_cast<std::uint32_t>(b.size())); }},
        {"the file has no PE signature", [&](Bytes& b) { b[fileHeader - 4] = 'X'; }},
        {"the image is not for x64 (machine 0x14c)",
         [&](Bytes& b) { Put<std::uint16_t>(b, fileHeader, 0x14C); }},
        {"the image is not a DLL",
         [&](Bytes& b) {
             // The high byte of the 16-bit characteristics at +18, where 0x20 stands for the DLL
             // flag 0x2000.
             b[fileHeader + 19] = static_cast<std::uint8_t>(b[fileHeader + 19] & ~0x20);
         }},
        {"the optional header passes the end of the file",
         [&](Bytes& b) { Put<std::uint16_t>(b, fileHeader + 16, 0xFFFF); }},
        {"the image is not PE32+", [&](Bytes& b) { Put<std::uint16_t>(b, optional, 0x10B); }},
        {"the section and file alignments are no valid powers of two",
         [&](Bytes& b) { Put<std::uint32_t>(b, optional + 32, 0x1001); }},
        {"SizeOfImage 0 is out of range",
         [&](Bytes& b) { Put<std::uint32_t>(b, optional + 56, 0); }},
        {"SizeOfImage 1073741824 is out of range",
         [&](Bytes& b) { Put<std::uint32_t>(b, optional + 56, 1u << 30); }},
        {"the preferred base is no 64 KiB-aligned user-mode address",
         [&](Bytes& b) { Put<std::uint64_t>(b, optional + 24, 0x180001000); }},
        {"the preferred base is no 64 KiB-aligned user-mode address",
         [&](Bytes& b) { Put<std::uint64_t>(b, optional + 24, 0xFFFF800000000000); }},
        {"SizeOfHeaders passes the end of the file or of the image",
         [&](Bytes& b) { Put<std::uint32_t>(b, optional + 60, 0x7FFFFFFF); }},
        {"the entry point lies outside the image",
         [&](Bytes& b) { Put<std::uint32_t>(b, optional + 16, 0x7FFFFFFF); }},
        {"the data directories pass the end of the optional header",
         [&](Bytes& b) { Put<std::uint16_t>(b, fileHeader + 16, 120); }},
        {"the image has more than 96 sections",
         [&](Bytes& b) { Put<std::uint16_t>(b, fileHeader + 2, 97); }},
        {"the section table passes the end of the headers",
         [&](Bytes& b) {
             // The smallest count whose table does not fit: with headers of 1024 bytes and the
             // table at 392, 632 / 40 is 15, and 16 entries end at 1032. It has to stay at 96 or
             // below, or the case above would answer instead.
             const auto count = (layout.sizeOfHeaders - layout.sections) / 40 + 1;
             Put<std::uint16_t>(b, fileHeader + 2, static_cast<std::uint16_t>(count));
         }},
        {"the section table passes the end of the file",
         [&](Bytes& b) {
             // Lowers SizeOfHeaders to the start of the table, so that the headers still fit in
             // the file once it is cut 20 bytes into the first section header. The table then
             // passes both limits, and the end of the file is the one that must be reported.
             Put<std::uint32_t>(b, optional + 60, static_cast<std::uint32_t>(layout.sections));
             b.resize(layout.sections + 20);
         }},
        {"section 1 (.text) passes the end of the file",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.Section(0) + 20, 0x7FFFFF00); }},
        {"passes the end of the file", [](Bytes& b) { b.resize(b.size() / 2); }},
        {"section 1 (.text) passes the end of the image",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.Section(0) + 8, 0x7FFFFF00); }},
        {"section 2 (.data) overlaps the headers or the section before it",
         [&](Bytes& b) {
             // Gives .data the RVA of .text, so the two start at the same place.
             Put<std::uint32_t>(b, layout.Section(1) + 12,
                                Get<std::uint32_t>(b, layout.Section(0) + 12));
         }},
        {"the import directory passes the end of the image",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.Directory(kImports), 0x7FFFFFF0); }},
        {"an import descriptor's DLL name lies outside the sections",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.At(b, kImports, 12), 0x7FFFFFF0); }},
        {"an import name of ADVAPI32.dll lies outside the sections",
         [&](Bytes& b) {
             // The first field of the first descriptor, which must be that of ADVAPI32.dll, is the
             // RVA of its lookup table. At wants a distance from the directory's start, so a table
             // at 0x3050 and a directory at 0x3000 give 0x50. A table before the directory works
             // too: the unsigned difference wraps, and the addition in At wraps it back. The value
             // written has its top bit clear, which marks an import by name.
             const std::uint32_t lookup = Get<std::uint32_t>(b, layout.At(b, kImports));
             const std::uint64_t directoryRva = Get<std::uint32_t>(b, layout.Directory(kImports));
             Put<std::uint64_t>(b, layout.At(b, kImports, lookup - directoryRva), 0x7FFFFFF0);
         }},
        {"a relocation block passes the end of the relocation directory",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.At(b, kRelocations, 4), 4); }},
        {"relocation type 5 is not supported",
         [&](Bytes& b) { Put<std::uint16_t>(b, layout.At(b, kRelocations, 8), 0x5010); }},
        {"an export name lies outside the sections",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.At(b, kExports, 32), 0x7FFFFFF0); }},
        {"the TLS callbacks lie outside the image",
         [&](Bytes& b) { Put<std::uint64_t>(b, layout.At(b, kTls, 24), 0x10); }},
        {"the TLS index lies outside the image",
         [&](Bytes& b) { Put<std::uint64_t>(b, layout.At(b, kTls, 16), 0x10); }},
        {"a resource directory table passes the end of the resource directory",
         [&](Bytes& b) { Put<std::uint32_t>(b, layout.At(b, kResources, 20), 0xFFFFFFF0); }},
        {"a resource name passes the end of the resource directory",
         [&](Bytes& b) {
             // The first entry of the root table names the REGISTRY type.
             Put<std::uint32_t>(b, layout.At(b, kResources, 16), 0xFFFFFFF0);
         }},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.expected);
        // A fresh copy for each case, so that no damage carries over to the next.
        Bytes bytes = original;
        test.corrupt(bytes);
        std::string error;
        EXPECT_FALSE(Parse(std::move(bytes), error));
        // Searching backwards from position 0 can match only at the start, so this tests the
        // prefix.
        EXPECT_EQ(error.rfind(std::string(kFileName) + ": ", 0), 0u) << error;
        EXPECT_NE(error.find(test.expected), std::string::npos) << error;
    }
}

TEST(PeImageTest, AnyDamagedHeaderByteOrTruncationIsSurvived) {
    TARVON_SKIP_IF_MISSING(testing_support::MissingWindowsBuild(WINDOWS_LIBRARY_PATH));
    const Bytes original = ReadLibrary();
    const Layout layout(original);
    // Accepts either outcome, since many header bytes do not matter to the parser. Only a refusal
    // is looked at further, and it must name the file.
    const auto check = [](Bytes bytes) {
        std::string error;
        if (!Parse(std::move(bytes), error)) {
            EXPECT_EQ(error.rfind(std::string(kFileName) + ": ", 0), 0u) << error;
        }
    };
    // Zero, all bits set and the largest positive signed byte push counts, sizes and offsets to
    // their extremes. Where the byte already has the value, the image is simply parsed undamaged.
    for (std::uint64_t offset = 0; offset < layout.sizeOfHeaders; ++offset) {
        for (const std::uint8_t value :
             {std::uint8_t{0x00}, std::uint8_t{0xFF}, std::uint8_t{0x7F}}) {
            Bytes bytes = original;
            bytes[offset] = value;
            check(std::move(bytes));
        }
    }
    // The first bytes of every directory the parser follows.
    for (const unsigned directory : {kExports, kImports, kResources, kRelocations, kTls}) {
        for (std::uint64_t into = 0; into < 64; ++into) {
            Bytes bytes = original;
            // Flipping all eight bits changes the byte whatever it was. The place is taken from
            // the original, and each directory needs 64 bytes stored in the file from its start,
            // or At fails the test.
            bytes[layout.At(original, directory, into)] ^= 0xFF;
            check(std::move(bytes));
        }
    }
    // A step of 509 moves the cut by 3 bytes against the usual 512-byte file alignment each time,
    // so cuts land inside structures as well as between them. The empty file is included and the
    // whole one is not; unlike a damaged byte, every cut must be refused.
    for (std::size_t length = 0; length < original.size(); length += 509) {
        Bytes bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length));
        std::string error;
        EXPECT_FALSE(Parse(std::move(bytes), error)) << length;
    }
}

// Needs no Windows build, as neither file is a real image, so it is not skipped where the library
// is missing.
TEST(PeImageTest, LoadingNamesTheFileItCannotUse) {
    testing_support::ScratchDirectory scratch;
    std::string error;
    EXPECT_EQ(pe_runner::PeLibrary::Load((scratch.Path() / "missing.dll").string(), {}, error),
              nullptr);
    EXPECT_NE(error.find("cannot read " + (scratch.Path() / "missing.dll").string()),
              std::string::npos)
        << error;

    const std::filesystem::path text = scratch.Write("notes.dll", "not an image");
    EXPECT_EQ(pe_runner::PeLibrary::Load(text.string(), {}, error), nullptr);
    // Compared whole: the message names the file without its directory, and nothing is left of the
    // error from the first load, although both use the same string.
    EXPECT_EQ(error, "notes.dll: the file is no Windows image (no MZ signature)");
}

}  // namespace
