// The parts of the ELF format that lead to a section by its name: the file header (class and
// byte order in e_ident; the section table's offset, entry size and count; the index of the
// section that holds the section names) and the section table. A count of 0 with a table
// present, and the name index SHN_XINDEX, mean that the true values are in section 0's sh_size
// and sh_link.
#include "platform/images/elf_sections.h"

#include <elf.h>

#include <bit>
#include <cstring>

namespace host {

namespace {

constexpr unsigned char kHostByteOrder =
    std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;

struct Elf32 {
    using FileHeader = Elf32_Ehdr;
    using SectionHeader = Elf32_Shdr;
};
struct Elf64 {
    using FileHeader = Elf64_Ehdr;
    using SectionHeader = Elf64_Shdr;
};

template <typename Class>
bool FindSection(const ByteView& file, std::string_view name, std::optional<ByteView>* section) {
    using SectionHeader = typename Class::SectionHeader;
    *section = std::nullopt;
    const std::optional<typename Class::FileHeader> header =
        file.Copy<typename Class::FileHeader>(0);
    if (!header) {
        return false;
    }
    if (header->e_shoff == 0) {
        return true;
    }
    if (header->e_shentsize < sizeof(SectionHeader)) {
        return false;
    }
    const std::optional<SectionHeader> first = file.Copy<SectionHeader>(header->e_shoff);
    if (!first) {
        return false;
    }
    const std::uint64_t count = header->e_shnum != 0 ? header->e_shnum : first->sh_size;
    const std::uint64_t namesIndex =
        header->e_shstrndx != SHN_XINDEX ? header->e_shstrndx : first->sh_link;
    if (count > file.size() / header->e_shentsize || namesIndex >= count) {
        return false;
    }
    const std::optional<ByteView> table = file.Sub(header->e_shoff, count * header->e_shentsize);
    if (!table) {
        return false;
    }
    const auto sectionAt = [&](std::uint64_t index) {
        return table->Copy<SectionHeader>(index * header->e_shentsize);
    };
    const SectionHeader namesHeader = *sectionAt(namesIndex);
    const std::optional<ByteView> names = file.Sub(namesHeader.sh_offset, namesHeader.sh_size);
    if (namesHeader.sh_type == SHT_NOBITS || !names) {
        return false;
    }
    const auto nameBytes = names->bytes();
    for (std::uint64_t index = 0; index < count; ++index) {
        const SectionHeader entry = *sectionAt(index);
        if (entry.sh_name >= nameBytes.size()) {
            return false;
        }
        const auto* const start = reinterpret_cast<const char*>(nameBytes.data()) + entry.sh_name;
        const std::size_t room = nameBytes.size() - entry.sh_name;
        const void* const end = std::memchr(start, '\0', room);
        if (end == nullptr) {
            return false;
        }
        if (std::string_view(start, static_cast<const char*>(end) - start) != name) {
            continue;
        }
        if (entry.sh_type == SHT_NOBITS) {
            return true;
        }
        *section = file.Sub(entry.sh_offset, entry.sh_size);
        return section->has_value();
    }
    return true;
}

}  // namespace

bool IsElfImage(const ByteView& file) {
    const std::optional<std::uint32_t> magic = file.Read<std::uint32_t>(0);
    return magic == 0x464C457F;  // "\x7F" "ELF"
}

bool FindElfSection(const ByteView& file, std::string_view name, std::optional<ByteView>* section) {
    *section = std::nullopt;
    const std::optional<std::uint8_t> elfClass = file.Read<std::uint8_t>(EI_CLASS);
    if (!IsElfImage(file) || file.Read<std::uint8_t>(EI_DATA) != kHostByteOrder) {
        return false;
    }
    if (elfClass == ELFCLASS64) {
        return FindSection<Elf64>(file, name, section);
    }
    if (elfClass == ELFCLASS32) {
        return FindSection<Elf32>(file, name, section);
    }
    return false;
}

}  // namespace host
