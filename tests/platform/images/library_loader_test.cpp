// Tests of the library loader: data modules of PE32, PE32+, ELF and .res files and the
// resources read through them, refusals of truncated and hostile files, code modules and their
// entry point, module file names and module handles.
//
// The files are built byte by byte here; the code-loading tests use the test library
// (test_library.cpp), whose resources windres compiled.
#include <gtest/gtest.h>

#include <elf.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/images/library_loader.h"
#include "platform/windows/windows_api.h"
#include "tests/support/program_run.h"
#include "tests/support/res_image.h"

namespace {

namespace fs = std::filesystem;

using testing_support::AlignUp;
using testing_support::ByteWriter;
using testing_support::Id;
using testing_support::Key;
using testing_support::Named;
using testing_support::PatchU16;
using testing_support::PatchU32;
using testing_support::PatchU64;
using testing_support::ResImage;
using testing_support::Resource;
using testing_support::ScratchDirectory;

// A language identifier holds the primary language in its low ten bits and the sublanguage above
// them: 0x0409 is primary 0x09 with sublanguage 1, 0x0407 is primary 0x07 and 0x040C primary 0x0C
// with the same sublanguage.
constexpr WORD kEnglishUs = 0x0409;
constexpr WORD kGerman = 0x0407;
constexpr WORD kFrench = 0x040C;
// Two data flags at once. Tests that load one file both with this and with plain
// LOAD_LIBRARY_AS_DATAFILE show that the choice of data flags does not change what is read.
constexpr DWORD kAsScriptData = LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;

// ---------------------------------------------------------------------------------------------
// Building PE and ELF images

// Where the parts of a resource tree lie, as offsets from its root.
struct TreeLayout {
    // The malformed-file tests overwrite fields at these places. They count from the root table,
    // so PeFixture::kTree must be added to reach the same byte in the file.
    std::size_t firstNamesTable = 0;      // The table of the first type's names.
    std::size_t firstLanguagesTable = 0;  // The table of that type's first name's languages.
    std::size_t firstDataEntry = 0;
    std::size_t firstString = 0;  // The first type's name, when it has one.
};

// The resource tree of a PE image for resources, whose section is at sectionAddress: the tables
// (types, then names, then languages), the data entries, the strings and the data. Named entries
// come before numbered ones, each in the order of the resources.
std::string ResourceTree(const std::vector<Resource>& resources, std::uint32_t sectionAddress,
                         TreeLayout* layout) {
    // The languages point into the caller's resources, which outlive the call. The offsets stay 0
    // until the layout loops below assign them; string stays 0 for a numbered key.
    struct NameNode {
        Key key;
        std::vector<const Resource*> languages;
        std::size_t table = 0;
        std::size_t string = 0;
    };
    struct TypeNode {
        Key key;
        std::vector<NameNode> names;
        std::size_t table = 0;
        std::size_t string = 0;
    };
    std::vector<TypeNode> types;
    // Groups the flat list into types and names by searching for an equal key, in order of first
    // appearance. Languages are not compared, so two resources with the same type, name and
    // language both get an entry.
    for (const Resource& resource : resources) {
        auto type = std::find_if(types.begin(), types.end(),
                                 [&](const TypeNode& t) { return t.key == resource.type; });
        if (type == types.end()) {
            // Inserting may move the vector's elements, so the iterator is taken again from
            // insert. It then stays valid while names are added, because that changes only the
            // type's own vector.
            type = types.insert(types.end(), TypeNode{resource.type, {}});
        }
        auto name = std::find_if(type->names.begin(), type->names.end(),
                                 [&](const NameNode& n) { return n.key == resource.name; });
        if (name == type->names.end()) {
            name = type->names.insert(type->names.end(), NameNode{resource.name, {}});
        }
        name->languages.push_back(&resource);
    }
    const auto namedFirst = [](const auto& node) { return node.key.named(); };
    // A directory table counts its named and numbered entries separately and expects the named
    // ones first. The partition is stable, so that the tests can rely on the given order within
    // each group.
    std::stable_partition(types.begin(), types.end(), namedFirst);
    for (TypeNode& type : types) {
        std::stable_partition(type.names.begin(), type.names.end(), namedFirst);
    }

    // First pass: give each part its offset before anything is written, since tables point
    // forward. A table takes 16 bytes plus 8 an entry. For kSmallResources the root ends at 32,
    // the name tables lie at 32 and 56, the language tables at 80 and 104, the data entries at 128
    // and 144, and the strings start at 160.
    std::size_t offset = 16 + 8 * types.size();
    for (TypeNode& type : types) {
        type.table = offset;
        offset += 16 + 8 * type.names.size();
    }
    for (TypeNode& type : types) {
        for (NameNode& name : type.names) {
            name.table = offset;
            offset += 16 + 8 * name.languages.size();
        }
    }
    // One flat list for the whole tree, filled in the order type, name, language. The writing loop
    // below takes its elements by a running index and must visit the resources in the same order.
    std::vector<std::size_t> dataEntries;
    for (const TypeNode& type : types) {
        for (const NameNode& name : type.names) {
            for (std::size_t i = 0; i < name.languages.size(); ++i) {
                dataEntries.push_back(offset);
                offset += 16;
            }
        }
    }
    // The first type's string is placed first, so this is its offset when that type is named.
    // Otherwise it is only where the string area begins.
    layout->firstString = offset;
    // A string is a 16-bit length followed by that many UTF-16 units, with no terminator:
    // "REGISTRY" takes 2 + 2 * 8 = 18 bytes. Numbered keys take no room.
    const auto placeString = [&offset](const Key& key, std::size_t* at) {
        if (key.named()) {
            *at = offset;
            offset += 2 + 2 * key.name.size();
        }
    };
    for (TypeNode& type : types) {
        placeString(type.key, &type.string);
        for (NameNode& name : type.names) {
            placeString(name.key, &name.string);
        }
    }
    // Strings can end on a 2-byte boundary, while the data starts on a multiple of 4. In
    // kSmallResources "REGISTRY" and "TABLE" end at 160 + 18 + 12 = 190, so the data starts at
    // 192.
    offset = AlignUp(offset, 4);
    std::vector<std::size_t> data;
    for (const TypeNode& type : types) {
        for (const NameNode& name : type.names) {
            for (const Resource* resource : name.languages) {
                data.push_back(offset);
                offset = AlignUp(offset + resource->data.size(), 4);
            }
        }
    }

    // Second pass: fill the tree in. It starts as zeros, so header fields that are not written,
    // and the padding between data, read as 0.
    std::string tree(offset, '\0');
    using Entries = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // Name, target.
    // The high bit has two uses: in an entry's target it marks another table rather than a data
    // entry, and in an entry's name field it marks the offset of a string rather than a number.
    constexpr std::uint32_t kSubTable = 0x80000000;
    // The counts lie at bytes 12 and 14 of the table and the entries follow from byte 16, each a
    // name field and a target. named must not exceed the number of entries, or the numbered count
    // would wrap around.
    const auto writeTable = [&tree](std::size_t at, std::size_t named, const Entries& entries) {
        PatchU16(tree, at + 12, static_cast<std::uint16_t>(named));
        PatchU16(tree, at + 14, static_cast<std::uint16_t>(entries.size() - named));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            PatchU32(tree, at + 16 + 8 * i, entries[i].first);
            PatchU32(tree, at + 20 + 8 * i, entries[i].second);
        }
    };
    // The name field of key's entry; a string name is written at its place.
    const auto nameField = [&tree](const Key& key, std::size_t string) -> std::uint32_t {
        if (!key.named()) {
            return key.id;
        }
        // The length counts UTF-16 units, not bytes, and does not include a terminator.
        PatchU16(tree, string, static_cast<std::uint16_t>(key.name.size()));
        for (std::size_t i = 0; i < key.name.size(); ++i) {
            PatchU16(tree, string + 2 + 2 * i, key.name[i]);
        }
        return static_cast<std::uint32_t>(kSubTable | string);
    };
    const auto namedCount = [](const auto& nodes) {
        return static_cast<std::size_t>(std::count_if(
            nodes.begin(), nodes.end(), [](const auto& node) { return node.key.named(); }));
    };
    Entries root;
    // This index walks dataEntries and data together. It stays in step only because these loops
    // nest and iterate exactly as the layout loops did; a different order would give resources
    // each other's bytes.
    std::size_t next = 0;  // The next data entry and data, in tree order.
    for (const TypeNode& type : types) {
        root.emplace_back(nameField(type.key, type.string), kSubTable | type.table);
        Entries names;
        for (const NameNode& name : type.names) {
            names.emplace_back(nameField(name.key, name.string), kSubTable | name.table);
            Entries languages;
            for (const Resource* resource : name.languages) {
                const std::size_t entry = dataEntries[next];
                // The target has no high bit, which makes it a data entry and ends the tree at its
                // third level.
                languages.emplace_back(resource->language, entry);
                // Unlike the offsets in the tables, the address in a data entry counts from the
                // image's base, so the section's address is added: the first data of
                // kSmallResources, at 192 in the tree, is written as 0x1000 + 0xC0 = 0x10C0.
                PatchU32(tree, entry, sectionAddress + static_cast<std::uint32_t>(data[next]));
                PatchU32(tree, entry + 4, static_cast<std::uint32_t>(resource->data.size()));
                tree.replace(data[next], resource->data.size(), resource->data);
                ++next;
            }
            // Languages are numbers, so a language table has no named entries.
            writeTable(name.table, 0, languages);
        }
        writeTable(type.table, namedCount(type.names), names);
    }
    writeTable(0, namedCount(types), root);
    // front() needs at least one type, name and data entry, so resources must not be empty.
    layout->firstNamesTable = types.front().table;
    layout->firstLanguagesTable = types.front().names.front().table;
    layout->firstDataEntry = dataEntries.front();
    return tree;
}

// A PE image with one section, ".rsrc", which holds the resource tree.
struct PeFixture {
    // The PE header follows right after the 64-byte DOS header. That puts the file header at 0x44
    // and the optional header at 0x58, and all headers with the one section entry end before
    // kTree.
    static constexpr std::size_t kPeOffset = 0x40;
    static constexpr std::size_t kFileHeader = kPeOffset + 4;
    static constexpr std::size_t kOptionalHeader = kFileHeader + 20;
    // The section's address differs from its file offset, 0x200, so a reader that used addresses
    // as file offsets would look in the wrong place.
    static constexpr std::uint32_t kSectionAddress = 0x1000;
    static constexpr std::size_t kTree = 0x200;  // The section's file offset.

    std::string bytes;
    TreeLayout layout;
    std::size_t directoryCount = 0;  // Offset of the count of data directory entries.
    std::size_t sectionTable = 0;

    // The resource entry is number 2 in the data directory: it lies past the 4-byte count and two
    // entries of 8 bytes. In a PE32+ fixture the count is at 0xC4 and this is 0xD8.
    std::size_t resourceEntry() const { return directoryCount + 4 + 2 * 8; }
};

// Builds the headers in a zeroed block of fixed size and appends the tree. plus selects PE32+
// rather than PE32; the two differ here in the machine, the magic number and the place of the
// directory. The offsets kept in the fixture let tests change single fields.
PeFixture PeImage(const std::vector<Resource>& resources, bool plus) {
    PeFixture image;
    const std::string tree = ResourceTree(resources, PeFixture::kSectionAddress, &image.layout);
    std::string& b = image.bytes;
    // The block is exactly kTree bytes long, so the tree appended at the end starts at the file
    // offset that the section entry states. The patches before that must stay inside the block.
    b.assign(PeFixture::kTree, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    PatchU32(b, 0x3C, PeFixture::kPeOffset);
    // The length is given because the signature contains zero bytes, at which a plain C string
    // would end.
    b.replace(PeFixture::kPeOffset, 4, std::string_view("PE\0\0", 4));
    // PE32+ has wider fields before the directory count, which moves it from byte 92 to 108 of the
    // optional header. With the count and 16 entries of 8 bytes the header takes 224 or 240 bytes.
    const std::size_t countOffset = plus ? 108 : 92;
    const std::size_t optionalSize = countOffset + 4 + 16 * 8;
    PatchU16(b, PeFixture::kFileHeader, plus ? 0x8664 : 0x014C);
    PatchU16(b, PeFixture::kFileHeader + 2, 1);
    PatchU16(b, PeFixture::kFileHeader + 16, static_cast<std::uint16_t>(optionalSize));
    PatchU16(b, PeFixture::kFileHeader + 18, 0x2022);
    PatchU16(b, PeFixture::kOptionalHeader, plus ? 0x20B : 0x10B);
    image.directoryCount = PeFixture::kOptionalHeader + countOffset;
    PatchU32(b, image.directoryCount, 16);
    PatchU32(b, image.resourceEntry(), PeFixture::kSectionAddress);
    PatchU32(b, image.resourceEntry() + 4, static_cast<std::uint32_t>(tree.size()));
    image.sectionTable = PeFixture::kOptionalHeader + optionalSize;
    b.replace(image.sectionTable, 6, std::string_view(".rsrc\0", 6));
    PatchU32(b, image.sectionTable + 8, static_cast<std::uint32_t>(tree.size()));
    PatchU32(b, image.sectionTable + 12, PeFixture::kSectionAddress);
    // The size in memory is exact, while the size in the file is rounded up to 0x200; the final
    // resize adds the bytes this promises. The 208-byte tree of kSmallResources gives a section of
    // 512 bytes and a file of 1024.
    PatchU32(b, image.sectionTable + 16, static_cast<std::uint32_t>(AlignUp(tree.size(), 0x200)));
    PatchU32(b, image.sectionTable + 20, PeFixture::kTree);
    PatchU32(b, image.sectionTable + 36, 0x40000040);
    b += tree;
    b.resize(PeFixture::kTree + AlignUp(tree.size(), 0x200), '\0');
    return image;
}

// An ELF file with the sections ".shstrtab" and ".rsrc", which holds rsrc.
struct ElfFixture {
    std::string bytes;
    std::size_t sectionTable = 0;
    // 32-bit and 64-bit section headers differ in size, so a test multiplies by this to reach a
    // later section: .rsrc is section 2.
    std::size_t sectionEntrySize = 0;
    std::size_t rsrc = 0;  // The file offset of the .rsrc bytes.
};

// The 32-bit and 64-bit structures have the same field names, so one body builds both. The file is
// laid out as header, section names, .rsrc bytes, padding and section table, in that order; the
// offsets are worked out before the header is filled in.
template <typename FileHeader, typename SectionHeader>
ElfFixture ElfImage(std::string_view rsrc, unsigned char elfClass, std::uint16_t machine) {
    // ".shstrtab" starts at 1 and ".rsrc" at 11, the values used as sh_name below. The length of
    // 18 takes in the literal's own terminator, so two zero bytes follow ".rsrc"; one test
    // overwrites the first and still has a terminated name.
    constexpr std::string_view kNames("\0.shstrtab\0.rsrc\0", 18);
    ElfFixture image;
    image.rsrc = sizeof(FileHeader) + kNames.size();
    // The section table starts on a multiple of 8, and the resize below fills the gap with zeros.
    // In a 64-bit file the .rsrc bytes start at 64 + 18 = 82.
    image.sectionTable = AlignUp(image.rsrc + rsrc.size(), 8);
    image.sectionEntrySize = sizeof(SectionHeader);

    FileHeader header{};
    std::copy_n(ELFMAG, SELFMAG, header.e_ident);
    header.e_ident[EI_CLASS] = elfClass;
    header.e_ident[EI_DATA] = ELFDATA2LSB;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = ET_DYN;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_shoff = image.sectionTable;
    header.e_ehsize = sizeof(FileHeader);
    header.e_shentsize = sizeof(SectionHeader);
    header.e_shnum = 3;
    header.e_shstrndx = 1;
    // Section 0 stays all zero, as ELF reserves it. The tests of extended counts write into its
    // fields.
    SectionHeader sections[3] = {};
    sections[1].sh_name = 1;
    sections[1].sh_type = SHT_STRTAB;
    sections[1].sh_offset = sizeof(FileHeader);
    sections[1].sh_size = kNames.size();
    sections[2].sh_name = 11;
    sections[2].sh_type = SHT_PROGBITS;
    sections[2].sh_offset = image.rsrc;
    sections[2].sh_size = rsrc.size();

    // The structures are copied as they lie in memory, so the host must be little-endian for the
    // bytes to agree with the ELFDATA2LSB written above.
    image.bytes.assign(reinterpret_cast<const char*>(&header), sizeof(header));
    image.bytes += kNames;
    image.bytes += rsrc;
    image.bytes.resize(image.sectionTable, '\0');
    image.bytes.append(reinterpret_cast<const char*>(sections), sizeof(sections));
    return image;
}

// Returns the whole fixture rather than the bytes alone, because the malformed-file tests need its
// offsets.
ElfFixture Elf64Image(std::string_view rsrc) {
    return ElfImage<Elf64_Ehdr, Elf64_Shdr>(rsrc, ELFCLASS64, EM_X86_64);
}

// FileKindName uses these values as array indexes, so a new kind needs its name there at the same
// position.
enum class FileKind { Res, Pe32, Pe32Plus, Elf32, Elf64 };

std::string Image(FileKind kind, const std::vector<Resource>& resources) {
    switch (kind) {
        case FileKind::Res:
            return ResImage(resources);
        case FileKind::Pe32:
            return PeImage(resources, false).bytes;
        case FileKind::Pe32Plus:
            return PeImage(resources, true).bytes;
        case FileKind::Elf32:
            return ElfImage<Elf32_Ehdr, Elf32_Shdr>(ResImage(resources), ELFCLASS32, EM_386).bytes;
        case FileKind::Elf64:
            return Elf64Image(ResImage(resources)).bytes;
    }
    return {};
}

// ---------------------------------------------------------------------------------------------
// Test support

// Frees a module that a test loaded.
struct ModuleFreer {
    // unique_ptr does not call its deleter for null, so a failed load is not freed. A free that
    // fails counts as a test failure; a test that frees a module itself has to release() the
    // pointer first.
    void operator()(HMODULE module) const { EXPECT_TRUE(FreeLibrary(module)); }
};
using OwnedModule = std::unique_ptr<HINSTANCE__, ModuleFreer>;

// What LoadLibraryExW of a path gives: the module, owned, and the last error it set (0 on
// success).
struct LoadResult {
    OwnedModule module;
    DWORD error;
};
LoadResult Load(const fs::path& path, DWORD flags) {
    // The last error is cleared before the call and read directly after it, before another call
    // can replace it. On success the result reports 0 whatever the load left there.
    SetLastError(0);
    HMODULE module = LoadLibraryExW(path.u16string().c_str(), nullptr, flags);
    const DWORD error = GetLastError();
    return {OwnedModule(module), module != nullptr ? 0 : error};
}

// What FindResourceW, LoadResource and SizeofResource give for one resource: its bytes, or the
// error of the first call that failed.
struct Found {
    // No value and an empty string are different answers: the second is a resource that exists and
    // has no bytes.
    std::optional<std::string> bytes;
    DWORD error = 0;
};
// Takes the type before the name, while FindResourceW takes the name first.
Found FindBytes(HMODULE module, LPCWSTR type, LPCWSTR name) {
    SetLastError(0);
    const HRSRC resource = FindResourceW(module, name, type);
    if (resource == nullptr) {
        return {std::nullopt, GetLastError()};
    }
    const auto* const data = static_cast<const char*>(LockResource(LoadResource(module, resource)));
    if (data == nullptr) {
        return {std::nullopt, GetLastError()};
    }
    // The size is passed on, so zero bytes inside a resource do not cut it short. A resource of
    // size 0 gives an empty string, provided its address is not null.
    return {std::string(data, SizeofResource(module, resource)), 0};
}

// The resources that every fixture of the file kinds holds, and what FindResourceW finds there.
const std::vector<Resource>& SampleResources() {
    // The three texts of GREETING put the neutral one second, so finding it shows a preference and
    // not the list's order. HELLO has no neutral text and lists English last; CHOICE has neither,
    // which leaves its first entry. The list is static, so name pointers taken from it stay valid.
    static const std::vector<Resource> resources = {
        {Id(11), Id(1), kEnglishUs, "message table"},
        {Named(u"REGISTRY"), Id(101), kEnglishUs, "HKLM\n{\n}\n"},  // 9 bytes: padding follows.
        {Id(10), Named(u"GREETING"), kGerman, "Hallo"},
        {Id(10), Named(u"GREETING"), LANG_NEUTRAL, "neutral"},
        {Id(10), Named(u"GREETING"), kEnglishUs, "hello"},
        {Id(10), Named(u"HELLO"), kGerman, "Guten Tag"},
        {Id(10), Named(u"HELLO"), kEnglishUs, "good day"},
        {Id(10), Named(u"CHOICE"), kGerman, "erste"},
        {Id(10), Named(u"CHOICE"), kFrench, "seconde"},
        {Id(10), Named(u"\u00C4RGER"), kEnglishUs, "trouble"},
        {Id(10), Id(7), kEnglishUs, ""},
    };
    return resources;
}

struct Lookup {
    const char* what;
    LPCWSTR type;
    LPCWSTR name;
    std::optional<std::string> bytes;
    DWORD error;
};

const std::vector<Lookup>& SampleLookups() {
    // "#65637" is 65536 + 101: a reader that kept only 16 bits of the number would find 101 and
    // return the script. "101" without the # must be taken as a name, and no resource has that
    // name.
    static const std::vector<Lookup> lookups = {
        {"integer type and name", MAKEINTRESOURCEW(11), MAKEINTRESOURCEW(1), "message table", 0},
        {"string type", u"REGISTRY", MAKEINTRESOURCEW(101), "HKLM\n{\n}\n", 0},
        {"type in other case, name as #number", u"registry", u"#101", "HKLM\n{\n}\n", 0},
        {"type as #number; neutral language first", u"#10", u"Greeting", "neutral", 0},
        {"English (United States) second", RT_RCDATA, u"hello", "good day", 0},
        {"else the first listed", RT_RCDATA, u"choice", "erste", 0},
        {"non-ASCII name in other case", RT_RCDATA, u"\u00E4rger", "trouble", 0},
        {"empty resource", RT_RCDATA, MAKEINTRESOURCEW(7), "", 0},
        {"missing name", u"REGISTRY", MAKEINTRESOURCEW(102), std::nullopt,
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"name of another type", MAKEINTRESOURCEW(11), u"GREETING", std::nullopt,
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"digits without #", u"REGISTRY", u"101", std::nullopt, ERROR_RESOURCE_NAME_NOT_FOUND},
        {"#number beyond 65535", u"REGISTRY", u"#65637", std::nullopt,
         ERROR_RESOURCE_NAME_NOT_FOUND},
        {"missing type", RT_VERSION, MAKEINTRESOURCEW(1), std::nullopt,
         ERROR_RESOURCE_TYPE_NOT_FOUND},
    };
    return lookups;
}

// ---------------------------------------------------------------------------------------------
// Data modules of every file kind

class ResourceFileTest : public testing::TestWithParam<FileKind> {
protected:
    ScratchDirectory m_scratch;
};

TEST_P(ResourceFileTest, FindsResourcesByNumberAndNameInThePreferredLanguage) {
    // The file's name has no extension, so the loader has to tell the kind from the contents.
    const fs::path file = m_scratch.Write("image", Image(GetParam(), SampleResources()));
    const LoadResult loaded = Load(file, kAsScriptData);
    ASSERT_NE(loaded.module, nullptr) << loaded.error;
    for (const Lookup& lookup : SampleLookups()) {
        SCOPED_TRACE(lookup.what);
        const Found found = FindBytes(loaded.module.get(), lookup.type, lookup.name);
        EXPECT_EQ(found.bytes, lookup.bytes);
        EXPECT_EQ(found.error, lookup.error);
    }

    const HMODULE module = loaded.module.get();
    // Asking for a language by name takes that text although the neutral one exists. For French
    // there is no fallback, neither to the neutral text nor to another, and the error says that
    // only the language is missing.
    const HRSRC german = FindResourceExW(module, RT_RCDATA, u"greeting", kGerman);
    ASSERT_NE(german, nullptr);
    EXPECT_EQ(std::string(static_cast<const char*>(LoadResource(module, german)),
                          SizeofResource(module, german)),
              "Hallo");
    EXPECT_EQ(FindResourceExW(module, RT_RCDATA, u"greeting", kFrench), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_LANG_NOT_FOUND));
    // A missing name is reported as such even when a language was asked for.
    EXPECT_EQ(FindResourceExW(module, RT_RCDATA, u"nothing", kGerman), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
}

// The FindResourceW argument that names key.
LPCWSTR Argument(const Key& key) {
    // A numbered key travels in the pointer's value; a named one points into key itself, which
    // must outlive the use of the result.
    return key.named() ? key.name.c_str() : MAKEINTRESOURCEW(key.id);
}

// Every prefix of a file is refused as malformed, or read with the right bytes: a .res file cut
// between records is a smaller .res file, holding some of the resources. Run under
// AddressSanitizer, this also shows that no cut makes the reader leave the file.
TEST_P(ResourceFileTest, EveryTruncationIsRefusedOrReadCorrectly) {
    const std::string image = Image(GetParam(), SampleResources());
    // Starts with the empty file and stops one byte short of the whole. The same file is rewritten
    // in each round; loaded is freed at the end of the round, so no module is open on it at that
    // moment.
    for (std::size_t size = 0; size < image.size(); ++size) {
        SCOPED_TRACE(size);
        const LoadResult loaded =
            Load(m_scratch.Write("cut", std::string_view(image).substr(0, size)), kAsScriptData);
        if (loaded.module == nullptr) {
            // ASSERT ends the test at the first wrong size, where EXPECT could report one failure
            // for each of the file's many bytes.
            ASSERT_EQ(loaded.error, static_cast<DWORD>(ERROR_BAD_EXE_FORMAT));
            continue;
        }
        const HMODULE module = loaded.module.get();
        for (const Resource& resource : SampleResources()) {
            // The exact language is asked for. FindResourceW could choose another language of the
            // same name, whose bytes would rightly differ from resource.data.
            const HRSRC found = FindResourceExW(module, Argument(resource.type),
                                                Argument(resource.name), resource.language);
            // A resource that is not found is accepted, since a shorter .res file can lack it. One
            // that is found must have all its bytes.
            if (found != nullptr) {
                ASSERT_EQ(std::string(static_cast<const char*>(LoadResource(module, found)),
                                      SizeofResource(module, found)),
                          resource.data);
            }
        }
    }
}

std::string FileKindName(const testing::TestParamInfo<FileKind>& info) {
    // In the order of FileKind. Googletest adds these to the test names, so they must be unique
    // and made of letters, digits or underscores.
    constexpr const char* kNames[] = {"Res", "Pe32", "Pe32Plus", "Elf32", "Elf64"};
    return kNames[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(FileKinds, ResourceFileTest,
                         testing::Values(FileKind::Res, FileKind::Pe32, FileKind::Pe32Plus,
                                         FileKind::Elf32, FileKind::Elf64),
                         FileKindName);

// ---------------------------------------------------------------------------------------------
// Hostile and malformed files

// A change to a fixture, and what follows: ERROR_BAD_EXE_FORMAT when the changed file is
// refused; otherwise it loads, and this is the error of looking up resource "REGISTRY" 101 (0:
// found, with its bytes).
template <typename Fixture>
struct Mutation {
    const char* what;
    // Works on the fixture rather than on its bytes alone, because the offsets to patch depend on
    // how that image was laid out.
    std::function<void(Fixture&)> apply;
    DWORD result;
};

constexpr DWORD kRefused = ERROR_BAD_EXE_FORMAT;
constexpr DWORD kFound = 0;
// Such a file is well formed and loads as a module; only the look-up fails, because there is no
// resource data at all.
constexpr DWORD kNoResources = ERROR_RESOURCE_DATA_NOT_FOUND;

// Two types: "REGISTRY" (named, so listed first) with the name 101, and 11 with "TABLE".
const std::vector<Resource> kSmallResources = {
    {Named(u"REGISTRY"), Id(101), kEnglishUs, "script"},
    {Id(11), Named(u"TABLE"), kEnglishUs, "table"},
};

// Applies each mutation to a new fixture from make, loads the file and checks the result.
template <typename Fixture>
void ExpectMutations(const std::function<Fixture()>& make,
                     const std::vector<Mutation<Fixture>>& mutations) {
    const ScratchDirectory scratch;
    for (const Mutation<Fixture>& mutation : mutations) {
        SCOPED_TRACE(mutation.what);
        // Built anew for each mutation, so that the changes do not add up and a failure belongs to
        // the one change named in the trace.
        Fixture fixture = make();
        mutation.apply(fixture);
        const LoadResult loaded = Load(scratch.Write("changed", fixture.bytes), kAsScriptData);
        if (mutation.result == kRefused) {
            EXPECT_EQ(loaded.module, nullptr);
            EXPECT_EQ(loaded.error, kRefused);
            continue;
        }
        // The look-up below needs a module, so this ends the function; the mutations after the
        // failing one are then not tried.
        ASSERT_NE(loaded.module, nullptr) << loaded.error;
        const Found found = FindBytes(loaded.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101));
        EXPECT_EQ(found.error, mutation.result);
        if (mutation.result == kFound) {
            EXPECT_EQ(found.bytes, "script");
        }
    }
}

TEST(HostileFileTest, PeImagesWithAnOffsetOrSizeBeyondItsBoundsAreRefused) {
    using F = PeFixture;
    constexpr std::size_t kRoot = F::kTree;
    // An entry is 8 bytes, with its name field first. From here the first type's name is at 0 and
    // its target at 4, and the second type's target is at 12.
    constexpr std::size_t kRootEntries = kRoot + 16;
    const auto inTree = [](std::size_t offset) { return F::kTree + offset; };
    // Each change breaks one field and keeps the rest valid. In the cycle case the value is the
    // table bit with offset 0, so a name entry leads back to the root. A directory count of 2
    // leaves out entry 2, the resources, which makes an image without resources and not a
    // malformed one.
    ExpectMutations<F>(
        [] { return PeImage(kSmallResources, true); },
        {
            {"unchanged", [](F&) {}, kFound},
            {"PE signature offset beyond the file",
             [](F& f) { PatchU32(f.bytes, 0x3C, 0xFFFFFFF0); }, kRefused},
            {"section count beyond the file",
             [](F& f) { PatchU16(f.bytes, F::kFileHeader + 2, 0xFFFF); }, kRefused},
            {"optional header size beyond the file",
             [](F& f) { PatchU16(f.bytes, F::kFileHeader + 16, 0xFFFF); }, kRefused},
            {"unknown optional header", [](F& f) { PatchU16(f.bytes, F::kOptionalHeader, 0x107); },
             kRefused},
            {"resource directory in no section",
             [](F& f) { PatchU32(f.bytes, f.resourceEntry(), 0x9000); }, kRefused},
            {"section bytes beyond the file",
             [](F& f) { PatchU32(f.bytes, f.sectionTable + 20, 0xFFFFF000); }, kRefused},
            {"table entry count beyond the section",
             [](F& f) { PatchU16(f.bytes, kRoot + 14, 0xFFFF); }, kRefused},
            {"sub-table beyond the section",
             [](F& f) { PatchU32(f.bytes, kRootEntries + 4, 0xFFFFFFF0); }, kRefused},
            {"cycle back to the root",
             [&](F& f) { PatchU32(f.bytes, inTree(f.layout.firstNamesTable) + 20, 0x80000000); },
             kRefused},
            {"sub-table shared by two types",
             [](F& f) {
                 // Copies the first type's target over the second's, so both types lead to one
                 // table of names. No offset is out of bounds here; it is the sharing that must be
                 // refused.
                 f.bytes.replace(kRootEntries + 12, 4, f.bytes.substr(kRootEntries + 4, 4));
             },
             kRefused},
            {"type entry leading to a data entry",
             [](F& f) {
                 // The offset is a valid one, but without the table bit it claims a data entry at
                 // the level of types, where a table of names belongs.
                 PatchU32(f.bytes, kRootEntries + 4,
                          static_cast<std::uint32_t>(f.layout.firstDataEntry));
             },
             kRefused},
            {"language entry leading to a table",
             [&](F& f) {
                 // With the table bit set, the language entry points at its own table: a fourth
                 // level that would also go round without end.
                 PatchU32(f.bytes, inTree(f.layout.firstLanguagesTable) + 20,
                          0x80000000 | static_cast<std::uint32_t>(f.layout.firstLanguagesTable));
             },
             kRefused},
            {"name string beyond the section",
             [](F& f) { PatchU32(f.bytes, kRootEntries, 0xFFFFFFF0); }, kRefused},
            {"name string length beyond the section",
             [&](F& f) { PatchU16(f.bytes, inTree(f.layout.firstString), 0xFFFF); }, kRefused},
            {"data entry beyond the section",
             [&](F& f) {
                 // The high bit is clear, so the target still reads as a data entry and only its
                 // offset is out of range.
                 PatchU32(f.bytes, inTree(f.layout.firstLanguagesTable) + 20, 0x7FFFFFF0);
             },
             kRefused},
            {"resource size beyond the file",
             [&](F& f) { PatchU32(f.bytes, inTree(f.layout.firstDataEntry) + 4, 0xFFFFFFF0); },
             kRefused},
            {"resource address in no section",
             [&](F& f) { PatchU32(f.bytes, inTree(f.layout.firstDataEntry), 0x00090000); },
             kRefused},
            {"no resource directory entry", [](F& f) { PatchU32(f.bytes, f.directoryCount, 2); },
             kNoResources},
            {"empty resource directory entry",
             [](F& f) { PatchU32(f.bytes, f.resourceEntry() + 4, 0); }, kNoResources},
        });
}

// A .res image, as the mutations expect it.
struct ResFixture {
    // A .res image opens with an empty record of 32 bytes; the first real resource follows it. The
    // "no opening record" case changes a field of that opening record instead.
    static constexpr std::size_t kFirstRecord = 32;
    std::string bytes;
};

TEST(HostileFileTest, ResImagesWithRecordsBeyondTheFileOrMalformedHeadersAreRefused) {
    using F = ResFixture;
    constexpr std::size_t kRecord = F::kFirstRecord;
    // A record starts with its data size, and its header size follows at byte 4. The header of
    // "REGISTRY" 101 takes 30 + 2 + 16 = 48 bytes, so 44 leaves 12 for the 16 bytes of fixed
    // fields, and 12 leaves 4 bytes for a type string that needs 18.
    ExpectMutations<F>(
        [] { return F{ResImage(kSmallResources)}; },
        {
            {"unchanged", [](F&) {}, kFound},
            {"data size beyond the file", [](F& f) { PatchU32(f.bytes, kRecord, 0xFFFFFFF0); },
             kRefused},
            {"header size beyond the file",
             [](F& f) { PatchU32(f.bytes, kRecord + 4, 0xFFFFFFF0); }, kRefused},
            // The header holds 8 + 18 + 4 bytes, 2 of padding and 16 of fixed fields.
            {"header too small for its fixed fields",
             [](F& f) { PatchU32(f.bytes, kRecord + 4, 44); }, kRefused},
            {"type string running past its header",
             [](F& f) { PatchU32(f.bytes, kRecord + 4, 12); }, kRefused},
            {"part of a record after the last", [](F& f) { f.bytes += "XY"; }, kRefused},
            {"no opening record", [](F& f) { PatchU32(f.bytes, 4, 36); }, kRefused},
        });
}

TEST(HostileFileTest, ElfFilesWithSectionsBeyondTheFileAreRefused) {
    using F = ElfFixture;
    // The file offset of a field in the header of .rsrc, which is section 2.
    const auto rsrcField = [](const F& f, std::size_t field) {
        return f.sectionTable + 2 * f.sectionEntrySize + field;
    };
    // The offset of sh_size inside a section header. Added to sectionTable it gives the size field
    // of section 0, where ELF keeps the section count when e_shnum is 0.
    const std::size_t firstSection = offsetof(Elf64_Shdr, sh_size);
    // The "no .rsrc section" case overwrites the first of the two zero bytes after ".rsrc" in the
    // name table, which turns the name into ".rsrcX", ended by the second zero.
    ExpectMutations<F>(
        [] { return Elf64Image(ResImage(kSmallResources)); },
        {
            {"unchanged", [](F&) {}, kFound},
            {"section table beyond the file",
             [](F& f) { PatchU64(f.bytes, offsetof(Elf64_Ehdr, e_shoff), 0xFFFFFFF0); }, kRefused},
            {"section count beyond the file",
             [](F& f) { PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shnum), 0xFFFF); }, kRefused},
            {"section entries too small",
             [](F& f) { PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shentsize), 16); }, kRefused},
            {"name table index beyond the count",
             [](F& f) { PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shstrndx), 3); }, kRefused},
            {"extended section count beyond the file",
             [&](F& f) {
                 PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shnum), 0);
                 // 2^60 headers of 64 bytes are 2^66 bytes, which wraps to 0 in 64 bits, so the
                 // product cannot be used to check the bound.
                 PatchU64(f.bytes, f.sectionTable + firstSection, 1ull << 60);
             },
             kRefused},
            {"section name beyond the name table",
             [&](F& f) { PatchU32(f.bytes, rsrcField(f, offsetof(Elf64_Shdr, sh_name)), 0xFFFF); },
             kRefused},
            {".rsrc beyond the file",
             [&](F& f) { PatchU64(f.bytes, rsrcField(f, offsetof(Elf64_Shdr, sh_size)), ~0ull); },
             kRefused},
            {".rsrc holding no .res image", [](F& f) { PatchU32(f.bytes, f.rsrc + 4, 36); },
             kRefused},
            {"big-endian file", [](F& f) { f.bytes[EI_DATA] = ELFDATA2MSB; }, kRefused},
            {"unknown class", [](F& f) { f.bytes[EI_CLASS] = 7; }, kRefused},
            {"extended section count and name table index",
             [&](F& f) {
                 // The valid form of the same mechanism: e_shnum 0 sends the reader to section 0's
                 // sh_size for the count, 3, and SHN_XINDEX sends it to section 0's sh_link for
                 // the index of the name table, 1. Both match what the plain fields held.
                 PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shnum), 0);
                 PatchU16(f.bytes, offsetof(Elf64_Ehdr, e_shstrndx), SHN_XINDEX);
                 PatchU64(f.bytes, f.sectionTable + firstSection, 3);
                 PatchU32(f.bytes, f.sectionTable + offsetof(Elf64_Shdr, sh_link), 1);
             },
             kFound},
            {"no section table", [](F& f) { PatchU64(f.bytes, offsetof(Elf64_Ehdr, e_shoff), 0); },
             kNoResources},
            {"no .rsrc section", [](F& f) { f.bytes[f.rsrc - 2] = 'X'; }, kNoResources},
            {".rsrc without file bytes",
             [&](F& f) {
                 // A section of this type takes no bytes in the file, so its offset and size
                 // describe nothing to read, and the module has no resources.
                 PatchU32(f.bytes, rsrcField(f, offsetof(Elf64_Shdr, sh_type)), SHT_NOBITS);
             },
             kNoResources},
        });
}

TEST(DataModuleTest, FilesThatCannotBeReadOrAreNoModulesAreRefused) {
    const ScratchDirectory scratch;
    const fs::path text = scratch.Write("notes.txt", "no module at all\n");
    struct Case {
        const char* what;
        std::u16string path;
        DWORD error;
    };
    // The errors tell apart a missing last component, a path that runs through a regular file, and
    // a file that opens but is no module. The "MZ" file is 82 bytes long, so the header offset at
    // 0x3C can be read; it holds 0x78787878, far beyond the end.
    const Case cases[] = {
        {"missing file", (scratch.Path() / "missing.dll").u16string(), ERROR_FILE_NOT_FOUND},
        {"a file on the way", (text / "x.dll").u16string(), ERROR_PATH_NOT_FOUND},
        {"empty file", scratch.Write("empty.dll", "").u16string(), ERROR_BAD_EXE_FORMAT},
        {"text file", text.u16string(), ERROR_BAD_EXE_FORMAT},
        {"MZ without a PE header",
         scratch.Write("dos.exe", std::string("MZ") + std::string(80, 'x')).u16string(),
         ERROR_BAD_EXE_FORMAT},
        {"directory", scratch.Path().u16string(), ERROR_ACCESS_DENIED},
        {"lone surrogate", (scratch.Path() / "x").u16string() + char16_t{0xD800},
         ERROR_INVALID_NAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetLastError(0);
        // Called directly with UTF-16 text instead of through Load, because a lone surrogate has
        // no valid form in the narrow string that a path holds on Linux.
        EXPECT_EQ(LoadLibraryExW(c.path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE), nullptr);
        EXPECT_EQ(GetLastError(), c.error);
    }
    const std::u16string good = scratch.Write("good.res", ResImage(kSmallResources)).u16string();
    int reserved = 0;
    // The second pair names a file that would load, so the refusal can come only from the reserved
    // handle, which must be null.
    for (const auto& [file, other] : {std::pair<LPCWSTR, HANDLE>{nullptr, nullptr},
                                      std::pair<LPCWSTR, HANDLE>{good.c_str(), &reserved}}) {
        SetLastError(0);
        EXPECT_EQ(LoadLibraryExW(file, other, LOAD_LIBRARY_AS_DATAFILE), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

TEST(DataModuleTest, HandlesAndResourcesAreCheckedAndLiveUntilFreed) {
    const ScratchDirectory scratch;
    const fs::path file = scratch.Write("two.res", ResImage(kSmallResources));
    LoadResult first = Load(file, LOAD_LIBRARY_AS_DATAFILE);
    LoadResult second = Load(file, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(first.module, nullptr);
    ASSERT_NE(second.module, nullptr);
    // Each data load gives a handle of its own, unlike a code load, which returns the same handle
    // again and counts it.
    EXPECT_NE(first.module.get(), second.module.get());
    // Kept as a plain handle so that it can still be tried after the module is freed.
    const HMODULE module = second.module.get();
    const HRSRC script = FindResourceW(module, MAKEINTRESOURCEW(101), u"REGISTRY");
    const HRSRC table = FindResourceW(first.module.get(), u"TABLE", MAKEINTRESOURCEW(11));
    ASSERT_NE(script, nullptr);
    ASSERT_NE(table, nullptr);

    // A resource belongs to the module it was found in.
    int notAResource = 0;
    // A handle of another live module, null, and an address that is no resource at all. Each must
    // be recognised as foreign by both calls, which report failure in different ways: a null
    // pointer and a size of 0.
    for (const HRSRC wrong : {table, HRSRC{}, reinterpret_cast<HRSRC>(&notAResource)}) {
        SetLastError(0);
        EXPECT_EQ(LoadResource(module, wrong), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        SetLastError(0);
        EXPECT_EQ(SizeofResource(module, wrong), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }

    // Freeing one module leaves the other and its resources as they were.
    EXPECT_TRUE(FreeLibrary(first.module.release()));
    // The resource is looked up again here, and below the handle found before the other module was
    // freed is used, so both old and new handles are shown to work.
    EXPECT_EQ(FindBytes(module, u"REGISTRY", MAKEINTRESOURCEW(101)).bytes, "script");
    EXPECT_EQ(std::string(static_cast<const char*>(LoadResource(module, script)),
                          SizeofResource(module, script)),
              "script");

    // A data module runs no code, so it has neither exports nor a file name.
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "DllMain"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    WCHAR name[MAX_PATH];
    EXPECT_EQ(GetModuleFileNameW(module, name, MAX_PATH), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // release() gives up ownership before the free; otherwise the owner would free the handle a
    // second time and report a failure.
    EXPECT_TRUE(FreeLibrary(second.module.release()));
    for (const HMODULE gone : {module, HMODULE{}}) {
        SetLastError(0);
        EXPECT_FALSE(FreeLibrary(gone));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    }
    SetLastError(0);
    EXPECT_EQ(FindResourceW(module, MAKEINTRESOURCEW(101), u"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
    // The program's own resources are not read.
    SetLastError(0);
    EXPECT_EQ(FindResourceW(nullptr, MAKEINTRESOURCEW(101), u"REGISTRY"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_RESOURCE_DATA_NOT_FOUND));
}

TEST(DataModuleTest, NamesOfEveryLengthAreFoundWithoutRegardToCase) {
    // Around the longest name a look-up folds in place, and far beyond it.
    std::vector<Resource> resources;
    std::vector<std::u16string> names;
    // Each resource's text is the length of its name in decimal, so a look-up that ends at a name
    // of another length is noticed.
    for (const std::size_t length : {1u, 7u, 8u, 63u, 64u, 65u, 300u}) {
        std::u16string name(length, u'A');
        name.back() = u'Z';
        names.push_back(name);
        resources.push_back({Named(name), Named(name), kEnglishUs, std::to_string(length)});
    }
    const ScratchDirectory scratch;
    const LoadResult data =
        Load(scratch.Write("names.res", ResImage(resources)), LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data.module, nullptr);
    for (std::u16string name : names) {
        SCOPED_TRACE(name.size());
        std::u16string lower = name;
        // Adding 0x20 turns capital ASCII letters into small ones, which is enough because the
        // names consist of A and Z only.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](char16_t unit) { return static_cast<char16_t>(unit + 0x20); });
        EXPECT_EQ(FindBytes(data.module.get(), lower.c_str(), name.c_str()).bytes,
                  std::to_string(name.size()));
        // A name that differs in its last unit only is another name.
        name.back() = u'Y';
        // The type is still the right one, so the error must be that of the name. With the last
        // unit changed, a comparison that stopped early in a long name would wrongly find it.
        EXPECT_EQ(FindBytes(data.module.get(), lower.c_str(), name.c_str()).error,
                  static_cast<DWORD>(ERROR_RESOURCE_NAME_NOT_FOUND));
    }
}

// The address of the bytes of resource "REGISTRY" 101 in module, or null when it has none.
const char* ScriptAddress(HMODULE module) {
    // Gives the address and not a copy, so tests can ask whether two modules share memory. Null
    // means not found, so callers have to rule it out before they compare two results.
    const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(101), u"REGISTRY");
    return resource != nullptr ? static_cast<const char*>(LoadResource(module, resource)) : nullptr;
}

TEST(DataModuleTest, LoadsOfALoadedFileShareItsBytesAndAreFreedOneByOne) {
    const ScratchDirectory scratch;
    const fs::path file = scratch.Write("shared.res", ResImage(kSmallResources));
    LoadResult first = Load(file, LOAD_LIBRARY_AS_DATAFILE);
    // Loaded with other flags than the first, which must not prevent the sharing.
    const LoadResult second = Load(file, kAsScriptData);
    ASSERT_NE(first.module, nullptr);
    ASSERT_NE(second.module, nullptr);
    EXPECT_NE(first.module.get(), second.module.get());
    // The same bytes, so the file was not read again for the second module.
    const char* const shared = ScriptAddress(first.module.get());
    ASSERT_NE(shared, nullptr);
    EXPECT_EQ(ScriptAddress(second.module.get()), shared);

    // Freeing the first leaves the bytes to the second, and a third load shares them too.
    EXPECT_TRUE(FreeLibrary(first.module.release()));
    EXPECT_EQ(FindBytes(second.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101)).bytes, "script");
    const LoadResult third = Load(file, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(third.module, nullptr);
    EXPECT_NE(third.module.get(), second.module.get());
    // The first module is gone by now, so the third can have got this address only from what the
    // second keeps alive.
    EXPECT_EQ(ScriptAddress(third.module.get()), shared);
}

TEST(DataModuleTest, FileChangedOnDiskBetweenLoadsIsReadAnew) {
    const auto resources = [](std::string script) {
        return ResImage({{Named(u"REGISTRY"), Id(101), kEnglishUs, std::move(script)}});
    };
    struct Case {
        const char* what;
        // Changes the file in place of the test body; it gets the scratch directory as well,
        // because replacing by rename needs a second file there.
        std::function<void(const ScratchDirectory&, const fs::path&)> change;
        std::string script;  // The script that the changed file holds.
    };
    const Case cases[] = {
        {"replaced by rename",
         [&](const ScratchDirectory& scratch, const fs::path& file) {
             // A rename puts a different file at the old path, while the old file lives on for the
             // module that has it open.
             fs::rename(scratch.Write("new.res", resources("renamed")), file);
         },
         "renamed"},
        {"rewritten in place with another size",
         [&](const ScratchDirectory& scratch, const fs::path& file) {
             scratch.Write(file.filename(), resources("a longer script"));
         },
         "a longer script"},
        {"rewritten in place with the same size, later",
         [&](const ScratchDirectory& scratch, const fs::path& file) {
             // "SCRIPT" is as long as "script" and the file stays the same one, so only the time
             // of writing can show the change. It is set a second later, because two quick writes
             // could otherwise carry the same time.
             const fs::file_time_type written = fs::last_write_time(file);
             scratch.Write(file.filename(), resources("SCRIPT"));
             fs::last_write_time(file, written + std::chrono::seconds(1));
         },
         "SCRIPT"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so that no earlier case's file or changed time plays a
        // part.
        const ScratchDirectory scratch;
        const fs::path file = scratch.Write("changing.res", resources("script"));
        const LoadResult before = Load(file, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(before.module, nullptr);
        const char* const old = ScriptAddress(before.module.get());
        EXPECT_EQ(FindBytes(before.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101)).bytes,
                  "script");
        // The module of the old file stays loaded, and is not looked at again: a file changed in
        // place under a mapping has changed bytes there too.
        c.change(scratch, file);
        const LoadResult after = Load(file, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(after.module, nullptr);
        // before still holds its bytes, so a new reading cannot lie at the same address; an equal
        // address would mean that the old bytes were handed out again.
        EXPECT_NE(ScriptAddress(after.module.get()), old);
        EXPECT_EQ(FindBytes(after.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101)).bytes,
                  c.script);
    }
}

// ---------------------------------------------------------------------------------------------
// Code modules

const fs::path kTestLibrary = TARVON_TEST_LIBRARY;

// Loads of the test library, with the events that it records in a scratch file.
class CodeModuleTest : public testing::Test {
protected:
    void SetUp() override {
        m_events = m_scratch.Path() / "events";
        // The library reads its settings from the environment and records its first event while it
        // is being constructed, so this must be set before the load.
        setenv("TARVON_TEST_LIBRARY_EVENTS", m_events.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("TARVON_TEST_LIBRARY_EVENTS");
        // Removed here and not at the end of the one test that sets it, so that a failed assertion
        // there cannot make later loads in this process refuse to attach.
        unsetenv("TARVON_TEST_LIBRARY_REFUSE_ATTACH");
    }

    // The events recorded so far, one a line.
    std::vector<std::string> RecordedEvents() const {
        // A file that does not exist yields no lines, so an empty list means that the library has
        // recorded nothing.
        std::vector<std::string> events;
        std::ifstream file(m_events);
        for (std::string line; std::getline(file, line);) {
            events.push_back(line);
        }
        return events;
    }

    // The event line of an entry point call for reason with module.
    static std::string Entry(DWORD reason, HMODULE module) {
        // Must match the library's own format exactly, since the lines are compared as text. The
        // handle in it ties an event to the module that the loader returned.
        char line[64];
        std::snprintf(line, sizeof(line), "entry %u %p", static_cast<unsigned>(reason),
                      static_cast<void*>(module));
        return line;
    }

    ScratchDirectory m_scratch;
    fs::path m_events;
};

using EventList = std::vector<std::string>;

TEST_F(CodeModuleTest, EntryPointRunsAfterConstructionAndBeforeDestruction) {
    // Held as a plain handle, because this test counts the frees itself and ends with one that
    // must fail.
    const HMODULE module = LoadLibraryW(kTestLibrary.u16string().c_str());
    ASSERT_NE(module, nullptr) << GetLastError() << " " << host::LastLibraryLoadMessage();
    EXPECT_EQ(RecordedEvents(), (EventList{"construct", Entry(DLL_PROCESS_ATTACH, module)}));

    // The library's own idea of its handle is the handle the loader gave.
    const auto self = reinterpret_cast<HMODULE (*)()>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "TestLibrarySelf")));
    ASSERT_NE(self, nullptr);
    EXPECT_EQ(self(), module);

    // A second load counts: only the last free detaches and unloads.
    EXPECT_EQ(LoadLibraryW(kTestLibrary.u16string().c_str()), module);
    EXPECT_TRUE(FreeLibrary(module));
    // Still two events: neither the second load ran the entry point again, nor did the first free
    // detach.
    EXPECT_EQ(RecordedEvents().size(), 2u);
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(RecordedEvents(), (EventList{"construct", Entry(DLL_PROCESS_ATTACH, module),
                                           Entry(DLL_PROCESS_DETACH, module), "destruct"}));
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(module));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(CodeModuleTest, RefusedAttachFailsTheLoadAfterDetachingAndUnloading) {
    setenv("TARVON_TEST_LIBRARY_REFUSE_ATTACH", "1", 1);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(kTestLibrary.u16string().c_str()), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
    const EventList events = RecordedEvents();
    // The events are indexed below, so a wrong count has to end the test here.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "construct");
    // The load returned null, so the handle is not known and only the reason is compared:
    // DLL_PROCESS_ATTACH is 1 and DLL_PROCESS_DETACH is 0. The first 8 characters are "entry", the
    // digit and the two spaces.
    EXPECT_EQ(events[1].substr(0, 8), "entry 1 ");
    EXPECT_EQ(events[2].substr(0, 8), "entry 0 ");
    EXPECT_EQ(events[1].substr(8), events[2].substr(8));  // The same handle.
    EXPECT_EQ(events[3], "destruct");
}

TEST_F(CodeModuleTest, HandleFromAnAddressIsTheLoadAddressAndMayCountAReference) {
    const HMODULE module = LoadLibraryW(kTestLibrary.u16string().c_str());
    ASSERT_NE(module, nullptr);
    // With the FROM_ADDRESS flag the name parameter carries an address inside the module; it is
    // not read as a string, whatever its type says.
    const auto address = reinterpret_cast<LPCWSTR>(GetProcAddress(module, "TestLibrarySelf"));
    HMODULE found = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        address, &found));
    EXPECT_EQ(found, module);

    // Without UNCHANGED_REFCOUNT the handle holds a reference of its own.
    found = nullptr;
    EXPECT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &found));
    EXPECT_EQ(found, module);
    // There are two references now, one from the load and one from the handle, and both are given
    // back through the same handle value. This first free must leave the library in place.
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(RecordedEvents().size(), 2u);
    EXPECT_TRUE(FreeLibrary(found));
    EXPECT_EQ(RecordedEvents().back(), "destruct");
}

TEST_F(CodeModuleTest, ExportsAreTheLibrarysOwnSymbols) {
    const LoadResult loaded = Load(kTestLibrary, 0);
    ASSERT_NE(loaded.module, nullptr);
    EXPECT_NE(GetProcAddress(loaded.module.get(), "DllMain"), nullptr);
    // malloc is found through the library's dependencies, not in the library.
    for (const LPCSTR name : {"malloc", "NoSuchFunction", reinterpret_cast<LPCSTR>(1)}) {
        SetLastError(0);
        EXPECT_EQ(GetProcAddress(loaded.module.get(), name), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PROC_NOT_FOUND));
    }
}

TEST_F(CodeModuleTest, ResourcesOfTheRsrcSectionAreReadAsCodeOrAsDataWithoutRunningCode) {
    // The look-ups use another case and the #number form, so the rules tested on built files are
    // shown to hold for resources compiled by windres too.
    const auto expectResources = [](HMODULE module) {
        EXPECT_EQ(FindBytes(module, u"registry", u"#101").bytes, "HKCU\n{\n}\n");
        EXPECT_EQ(FindBytes(module, RT_RCDATA, u"greeting").bytes, "neutral");
    };
    for (const DWORD flags : {LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE,
                              LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, kAsScriptData}) {
        SCOPED_TRACE(flags);
        const LoadResult data = Load(kTestLibrary, flags);
        ASSERT_NE(data.module, nullptr) << data.error;
        expectResources(data.module.get());
    }
    // This has to come before the code load below, which records events of its own. An empty list
    // shows that not even the library's constructors ran.
    EXPECT_EQ(RecordedEvents(), EventList{});

    const LoadResult code = Load(kTestLibrary, 0);
    ASSERT_NE(code.module, nullptr);
    expectResources(code.module.get());
}

TEST_F(CodeModuleTest, DataModuleOfALoadedLibrarySharesTheBytesOfItsResources) {
    const auto greeting = [](HMODULE module) {
        const HRSRC resource = FindResourceW(module, u"greeting", RT_RCDATA);
        return resource != nullptr ? LoadResource(module, resource) : nullptr;
    };
    const LoadResult code = Load(kTestLibrary, 0);
    ASSERT_NE(code.module, nullptr);
    const LoadResult data = Load(kTestLibrary, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data.module, nullptr);
    // Rules out null first, because two failed look-ups would also compare equal below.
    ASSERT_NE(greeting(code.module.get()), nullptr);
    EXPECT_EQ(greeting(data.module.get()), greeting(code.module.get()));
    // Each module still knows only its own resource handles.
    const HRSRC fromCode = FindResourceW(code.module.get(), u"greeting", RT_RCDATA);
    // Sharing bytes does not mean sharing handles: the data module must refuse the code module's
    // handle even though both name the same resource.
    SetLastError(0);
    EXPECT_EQ(SizeofResource(data.module.get(), fromCode), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
}

TEST_F(CodeModuleTest, DataLoadsOfALoadedLibraryByItsPathReadItAsLoaded) {
    // Works on a copy, so that the file can be replaced without touching the library that the
    // other tests load.
    const fs::path library = m_scratch.Path() / "library.so";
    fs::copy_file(kTestLibrary, library);
    const LoadResult code = Load(library, 0);
    ASSERT_NE(code.module, nullptr) << code.error;
    // The file is replaced on disk while the library stays loaded.
    fs::rename(m_scratch.Write("new.res",
                               ResImage({{Named(u"REGISTRY"), Id(101), kEnglishUs, "replaced"}})),
               library);
    for (const DWORD flags : {LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_IMAGE_RESOURCE,
                              LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE, kAsScriptData}) {
        SCOPED_TRACE(flags);
        const LoadResult data = Load(library, flags);
        ASSERT_NE(data.module, nullptr) << data.error;
        EXPECT_NE(data.module.get(), code.module.get());
        // The replacement holds "replaced" under this name, so the old script proves that the
        // bytes came from the loaded library and not from the disk.
        EXPECT_EQ(FindBytes(data.module.get(), u"registry", u"#101").bytes, "HKCU\n{\n}\n");
    }
    // Another name of the path is another file, read as it is now.
    const LoadResult data = Load(m_scratch.Path() / "." / "library.so", LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(data.module, nullptr) << data.error;
    EXPECT_EQ(FindBytes(data.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101)).bytes, "replaced");
}

TEST_F(CodeModuleTest, DataLoadsOfALoadedLibraryComeAndGoWhileItStaysLoaded) {
    const fs::path library = m_scratch.Path() / "library.so";
    fs::copy_file(kTestLibrary, library);
    LoadResult code = Load(library, 0);
    ASSERT_NE(code.module, nullptr) << code.error;
    const HRSRC fromCode = FindResourceW(code.module.get(), u"greeting", RT_RCDATA);
    ASSERT_NE(fromCode, nullptr);
    // The address in the loaded library; data modules of later rounds are compared with it.
    const HGLOBAL bytes = LoadResource(code.module.get(), fromCode);
    // Repeated so that a round starts after the data modules of the round before are gone. A free
    // that took a reference from the library itself, or left state behind, would show in a later
    // round.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        LoadResult first = Load(library, kAsScriptData);
        LoadResult second = Load(library, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(first.module, nullptr);
        ASSERT_NE(second.module, nullptr);
        EXPECT_NE(first.module.get(), second.module.get());
        const HRSRC own = FindResourceW(first.module.get(), u"greeting", RT_RCDATA);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(LoadResource(first.module.get(), own), bytes);
        SetLastError(0);
        EXPECT_EQ(SizeofResource(second.module.get(), own), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));

        // A freed module is no module, also while the library stays loaded.
        const HMODULE gone = first.module.release();
        EXPECT_TRUE(FreeLibrary(gone));
        SetLastError(0);
        EXPECT_FALSE(FreeLibrary(gone));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
        EXPECT_EQ(FindBytes(gone, RT_RCDATA, u"greeting").error,
                  static_cast<DWORD>(ERROR_INVALID_HANDLE));
        // The second module was loaded from the same library and must not be affected by the end
        // of the first. It is freed when the round ends.
        EXPECT_EQ(FindBytes(second.module.get(), RT_RCDATA, u"greeting").bytes, "neutral");
    }
    // Once the library is unloaded, its file is read as it is now.
    fs::rename(m_scratch.Write("new.res",
                               ResImage({{Named(u"REGISTRY"), Id(101), kEnglishUs, "replaced"}})),
               library);
    // The file was replaced while the library was still loaded, so it is this free that changes
    // the answer of the next load.
    EXPECT_TRUE(FreeLibrary(code.module.release()));
    const LoadResult data = Load(library, kAsScriptData);
    ASSERT_NE(data.module, nullptr) << data.error;
    EXPECT_EQ(FindBytes(data.module.get(), u"REGISTRY", MAKEINTRESOURCEW(101)).bytes, "replaced");
    // The replacement has no resource of this type. An answer here would have to come from the
    // library that was unloaded.
    EXPECT_EQ(FindBytes(data.module.get(), RT_RCDATA, u"greeting").error,
              static_cast<DWORD>(ERROR_RESOURCE_TYPE_NOT_FOUND));
}

TEST_F(CodeModuleTest, FilesThatCannotRunAsCodeAreRefused) {
    // This image and the .res file are valid as data modules in the tests above; it is only the
    // load as code that must fail.
    const fs::path windows = m_scratch.Write("windows.dll", PeImage(kSmallResources, true).bytes);
    const fs::path res = m_scratch.Write("library.res", ResImage(kSmallResources));
    struct Case {
        const char* what;
        fs::path file;
        DWORD error;
        const char* message;  // Part of LastLibraryLoadMessage().
    };
    // A code load reports a missing file as a missing module, whereas a data load of a missing
    // file gives ERROR_FILE_NOT_FOUND.
    const Case cases[] = {
        {"missing file", m_scratch.Path() / "missing.so", ERROR_MOD_NOT_FOUND, "missing.so"},
        {"Windows image", windows, ERROR_BAD_EXE_FORMAT, "cannot run on this host"},
        {"no shared object", res, ERROR_BAD_EXE_FORMAT, "library.res"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LoadResult loaded = Load(c.file, 0);
        EXPECT_EQ(loaded.module, nullptr);
        EXPECT_EQ(loaded.error, c.error);
        EXPECT_NE(host::LastLibraryLoadMessage().find(c.message), std::string::npos)
            << host::LastLibraryLoadMessage();
    }
    // The module is freed at the end of this statement. The successful load must also clear the
    // message that the last failure left.
    EXPECT_NE(Load(kTestLibrary, 0).module, nullptr);
    EXPECT_EQ(host::LastLibraryLoadMessage(), "");
}

// Registrations running at once: threads name a loaded library, load it as data, read a resource
// and free it, all at the same time.
TEST(LoaderConcurrencyTest, ThreadsNameLoadReadAndFreeALoadedLibraryAtOnce) {
    // Keeps the library loaded for the whole test, so the threads' data modules can come and go
    // while it stays.
    const LoadResult code = Load(kTestLibrary, 0);
    ASSERT_NE(code.module, nullptr);
    const std::u16string path = fs::absolute(kTestLibrary).lexically_normal().u16string();
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    // The threads only count failures, and the result is checked once after they have all been
    // joined.
    std::atomic<int> failures{0};
    // Holds each thread until all have started, so that their rounds overlap instead of running
    // one after the other.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            start.arrive_and_wait();
            for (int round = 0; round < kRounds; ++round) {
                WCHAR name[MAX_PATH];
                // The path must fit into MAX_PATH with its terminator. A longer one would be cut,
                // and each round would then count as a failure.
                const DWORD length = GetModuleFileNameW(code.module.get(), name, MAX_PATH);
                const HMODULE data = LoadLibraryExW(name, nullptr, kAsScriptData);
                // The parts are evaluated from left to right, so data is read only when the load
                // succeeded.
                const bool read = length == path.size() && name == path && data != nullptr &&
                                  FindBytes(data, u"registry", u"#101").bytes == "HKCU\n{\n}\n";
                if (!read || !FreeLibrary(data)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------------------------
// Module file names and handles

TEST_F(CodeModuleTest, FileNameIsTheFullPathCutToTheBufferWithItsSize) {
    // Loaded by a path through "..", the library is named by its full, normalised path.
    const fs::path roundabout = kTestLibrary.parent_path() / ".." /
                                kTestLibrary.parent_path().filename() / kTestLibrary.filename();
    const LoadResult loaded = Load(roundabout, 0);
    ASSERT_NE(loaded.module, nullptr);
    const std::u16string path = fs::absolute(kTestLibrary).lexically_normal().u16string();
    const DWORD length = static_cast<DWORD>(path.size());

    struct Case {
        DWORD size;
        DWORD result;
        std::u16string written;
        DWORD error;  // The last error, which a success leaves as it was (0).
    };
    // A buffer of exactly length units has no room for the terminator: it gets length - 1 units
    // and a zero, and the result equals the buffer's size. That is the same number as for a
    // complete path, so only the last error tells the two apart.
    const Case cases[] = {
        {length + 10, length, path, 0},
        {length + 1, length, path, 0},
        {length, length, path.substr(0, length - 1), ERROR_INSUFFICIENT_BUFFER},
        {1, 1, u"", ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        // One unit more than the call is told of, all filled with a marker, so that a write past
        // the stated size can be seen.
        std::vector<WCHAR> buffer(c.size + 1, u'#');
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(loaded.module.get(), buffer.data(), c.size), c.result);
        EXPECT_EQ(std::u16string(buffer.data()), c.written);
        // The unit after the terminator must still be the marker. In the three smaller sizes this
        // is the extra unit just beyond the stated size; in the largest it lies inside the buffer.
        EXPECT_EQ(buffer[c.written.size() + 1], u'#');
        EXPECT_EQ(GetLastError(), c.error);
    }
    // With a size of 0 not even a terminator may be written, and the call gives 0 rather than a
    // length.
    WCHAR untouched = u'#';
    EXPECT_EQ(GetModuleFileNameW(loaded.module.get(), &untouched, 0), 0u);
    EXPECT_EQ(untouched, u'#');
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
}

TEST_F(CodeModuleTest, FileNameGoesWithTheFreedLibrary) {
    // Two copies of one library: the second, which the dynamic linker may load where the first
    // was, is named by its own path.
    const auto nameOf = [](HMODULE module) {
        WCHAR buffer[4096];
        SetLastError(0);
        const DWORD length = GetModuleFileNameW(module, buffer, 4096);
        // The text is built from the returned length, so a failed call, which returns 0, gives an
        // empty string whatever the buffer holds.
        return std::pair(std::u16string(buffer, length), GetLastError());
    };
    for (const char* name : {"first.so", "second.so"}) {
        SCOPED_TRACE(name);
        const fs::path library = m_scratch.Path() / name;
        fs::copy_file(kTestLibrary, library);
        const HMODULE module = LoadLibraryW(library.u16string().c_str());
        ASSERT_NE(module, nullptr);
        EXPECT_EQ(nameOf(module),
                  std::pair(fs::absolute(library).lexically_normal().u16string(), DWORD{0}));
        ASSERT_TRUE(FreeLibrary(module));
        // A path remembered for the first library's address and not dropped here could be given to
        // the second library, if that is loaded at the same place.
        EXPECT_EQ(nameOf(module), std::pair(std::u16string(), DWORD{ERROR_MOD_NOT_FOUND}));
    }
}

TEST(ModuleFileNameTest, ProgramAndUnknownModules) {
    const std::u16string program = fs::read_symlink("/proc/self/exe").u16string();
    WCHAR buffer[4096];
    EXPECT_EQ(GetModuleFileNameW(nullptr, buffer, 4096), program.size());
    EXPECT_EQ(std::u16string(buffer), program);

    // The handle of the program, found from an address inside it, names the program too.
    HMODULE self = nullptr;
    // Takes no reference, so there is nothing to free afterwards. The address is that of a
    // function in this test program.
    ASSERT_TRUE(GetModuleHandleExW(
        GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
        reinterpret_cast<LPCWSTR>(&SampleLookups), &self));
    EXPECT_EQ(GetModuleFileNameW(self, buffer, 4096), program.size());
    EXPECT_EQ(std::u16string(buffer), program);

    // An address that is no load address: one inside the program, and one on the heap.
    const auto heap = std::make_unique<int>(0);
    // The first lies inside a real module, 16 bytes past its start. A handle must be the exact
    // load address, so being inside a module is not enough.
    for (const HMODULE unknown : {reinterpret_cast<HMODULE>(reinterpret_cast<char*>(self) + 16),
                                  reinterpret_cast<HMODULE>(heap.get())}) {
        SetLastError(0);
        EXPECT_EQ(GetModuleFileNameW(unknown, buffer, 4096), 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    }
}

TEST(ModuleHandleTest, RefusesUnknownAddressesAndArguments) {
    const auto heap = std::make_unique<int>(0);
    // Starts as something other than null, so that the check below shows the failing call itself
    // writing null.
    HMODULE found = reinterpret_cast<HMODULE>(heap.get());
    SetLastError(0);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                    reinterpret_cast<LPCWSTR>(heap.get()), &found));
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // Without FROM_ADDRESS the argument is a module name.
    EXPECT_TRUE(GetModuleHandleExW(0, u"advapi32.dll", &found));
    // Both functions must give one handle for the name, in whichever case it is written.
    EXPECT_EQ(found, GetModuleHandleW(u"Advapi32.dll"));
    EXPECT_FALSE(GetModuleHandleExW(0, u"nosuch.dll", &found));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));

    // A null out-pointer, and a flag outside the two supported (1: pin the module).
    for (const auto& [flags, out] :
         {std::pair<DWORD, HMODULE*>{0, nullptr}, std::pair<DWORD, HMODULE*>{1, &found}}) {
        // Both calls use a name that was found above, so the refusal can come only from the null
        // pointer or the flag.
        SetLastError(0);
        EXPECT_FALSE(GetModuleHandleExW(flags, u"advapi32.dll", out));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    }
}

}  // namespace
