// Fuzz target: the resource readers, on bytes taken as a PE image, an ELF file (its ".rsrc"
// section) or a .res file as their first bytes say, exactly as a file is opened for its resources;
// then look-ups by type, name and language, with keys both common and taken from the input.
// Checks that every resource found lies inside the bytes (they sit in a heap block of exactly
// their size, so AddressSanitizer reports any read past them), that the index owns it, and that
// the exact look-up of its language finds a resource of that type, name and language.
#include <cstddef>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/images/byte_view.h"
#include "platform/images/elf_sections.h"
#include "platform/images/pe_resources.h"
#include "platform/images/res_file.h"
#include "platform/images/resource_index.h"
#include "tests/fuzz/fuzz_check.h"
#include "tests/fuzz/fuzz_target.h"

namespace {

using host::ByteView;
using host::ResourceIndex;
using host::ResourceKey;
using host::ResourceRecord;

// Where the sum of a resource's bytes goes, so that reading them all is not optimised away.
volatile unsigned g_sink;

bool ReadResources(const ByteView& file, ResourceIndex* index) {
    if (host::IsPeImage(file)) {
        return host::ReadPeResources(file, index);
    }
    if (host::IsElfImage(file)) {
        for (const char* other : {".text", ".shstrtab", ""}) {
            std::optional<ByteView> section;
            host::FindElfSection(file, other, &section);
        }
        std::optional<ByteView> section;
        if (!host::FindElfSection(file, ".rsrc", &section)) {
            return false;
        }
        return !section || section->size() == 0 || host::ReadResImage(*section, index);
    }
    return host::IsResImage(file) && host::ReadResImage(file, index);
}

void CheckRecord(const ResourceIndex& index, const ResourceRecord* record, const ByteView& file,
                 const ResourceKey& type, const ResourceKey& name) {
    FUZZ_CHECK(index.Holds(record));
    FUZZ_CHECK(record->type == type && record->name == name);
    const std::byte* begin = file.data();
    const std::byte* data = record->data.data();
    FUZZ_CHECK(record->data.size() == 0 ||
               (data >= begin && record->data.size() <= file.size() &&
                static_cast<std::uint64_t>(data - begin) <= file.size() - record->data.size()));
    unsigned sum = 0;
    for (const std::byte byte : record->data.bytes()) {
        sum += std::to_integer<unsigned>(byte);
    }
    g_sink = sum;

    LONG error = 0;
    const ResourceRecord* exact = index.FindExact(type, name, record->language, &error);
    FUZZ_CHECK(exact != nullptr && exact->language == record->language);
    FUZZ_CHECK(exact->type == type && exact->name == name);
}

void LookUp(const ResourceIndex& index, const ByteView& file, const ResourceKey& type,
            const ResourceKey& name, WORD language) {
    LONG error = 0;
    if (const ResourceRecord* record = index.Find(type, name, &error)) {
        CheckRecord(index, record, file, type, name);
    } else {
        FUZZ_CHECK(error == ERROR_RESOURCE_DATA_NOT_FOUND ||
                   error == ERROR_RESOURCE_TYPE_NOT_FOUND ||
                   error == ERROR_RESOURCE_NAME_NOT_FOUND);
    }
    error = 0;
    if (const ResourceRecord* record = index.FindExact(type, name, language, &error)) {
        FUZZ_CHECK(record->language == language);
        CheckRecord(index, record, file, type, name);
    } else {
        FUZZ_CHECK(error != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::unique_ptr<std::byte[]> bytes(new std::byte[size]);
    if (size != 0) {
        std::memcpy(bytes.get(), data, size);
    }
    const ByteView file(std::span<const std::byte>(bytes.get(), size));
    ResourceIndex index;
    if (!ReadResources(file, &index)) {
        return 0;
    }

    std::vector<ResourceKey> keys = {
        ResourceKey::Id(1),   // a cursor; also the first of many names
        ResourceKey::Id(11),  // message table
        ResourceKey::Id(16),  // version
        ResourceKey::Id(24),  // manifest
        ResourceKey::Id(101),
        ResourceKey::Name(u"REGISTRY"),
        ResourceKey::Name(u"typelib"),
        ResourceKey::FromArgument(u"#101"),
        ResourceKey::FromArgument(u"#2"),
    };
    std::vector<WORD> languages = {0, 1033, 2057};
    // Keys from the input's last bytes, so that the fuzzer can aim at what it wrote.
    if (size >= 6) {
        const std::uint8_t* tail = data + size - 6;
        keys.push_back(ResourceKey::Id(static_cast<WORD>(tail[0] | tail[1] << 8)));
        keys.push_back(ResourceKey::Id(static_cast<WORD>(tail[2] | tail[3] << 8)));
        languages.push_back(static_cast<WORD>(tail[4] | tail[5] << 8));
    }
    if (size >= 8) {
        std::u16string name;
        for (std::size_t i = size - 8; i + 1 < size && data[i] != 0; i += 2) {
            name.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
        }
        keys.push_back(ResourceKey::Name(name));
    }
    for (const ResourceKey& type : keys) {
        for (const ResourceKey& name : keys) {
            for (const WORD language : languages) {
                LookUp(index, file, type, name, language);
            }
        }
    }
    return 0;
}
