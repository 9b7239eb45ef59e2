// file_version.cpp: the product version note of ELF files, read through
// the section headers with every offset checked against the file's size.
#include "platform/win32/version/file_version.h"

#include <elf.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/path_map.h"

namespace win {
namespace {

constexpr char note_section[] = ".note.korvalune.version";
constexpr char note_owner[] = "Korvalune";
constexpr uint32_t note_type = 1;
// Program files are a few MiB; a file past this is not one of ours.
constexpr uintmax_t max_image = 512u << 20;

template <typename T>
bool read_at(std::string_view image, uint64_t offset, T& out)
{
    if (offset > image.size() || image.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, image.data() + offset, sizeof(T));
    return true;
}

uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

}  // namespace

bool parse_version_note(std::string_view image, file_version& out)
{
    Elf64_Ehdr header;
    if (!read_at(image, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return false;
    Elf64_Shdr names;
    if (!read_at(image, header.e_shoff + uint64_t(header.e_shstrndx) * sizeof(Elf64_Shdr), names) ||
        names.sh_offset > image.size() || image.size() - names.sh_offset < names.sh_size)
        return false;
    const std::string_view name_table = image.substr(names.sh_offset, names.sh_size);
    for (uint32_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!read_at(image, header.e_shoff + uint64_t(i) * sizeof(Elf64_Shdr), section)) return false;
        if (section.sh_name >= name_table.size()) continue;
        const std::string_view rest = name_table.substr(section.sh_name);
        if (rest.substr(0, rest.find('\0')) != note_section) continue;
        if (section.sh_type == SHT_NOBITS || section.sh_offset > image.size() ||
            image.size() - section.sh_offset < section.sh_size)
            return false;
        const std::string_view notes = image.substr(section.sh_offset, section.sh_size);
        Elf64_Nhdr note;
        if (!read_at(notes, 0, note) || note.n_type != note_type || note.n_namesz != sizeof note_owner ||
            note.n_descsz != 4 * sizeof(uint32_t))
            return false;
        const uint64_t name_at = sizeof note, desc_at = name_at + align4(note.n_namesz);
        if (desc_at + note.n_descsz > notes.size() ||
            std::memcmp(notes.data() + name_at, note_owner, sizeof note_owner) != 0)
            return false;
        uint32_t v[4];
        std::memcpy(v, notes.data() + desc_at, sizeof v);
        out = {v[0], v[1], v[2], v[3]};
        return true;
    }
    return false;
}

bool get_file_product_version(std::u16string_view path, file_version& out)
{
    std::filesystem::path host;
    if (!nt::success(machine::map_path(path, host))) return false;
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(host, ec);
    if (ec || size > max_image) return false;
    std::ifstream in(host, std::ios::binary);
    const std::string image((std::istreambuf_iterator<char>(in)), {});
    return parse_version_note(image, out);
}

}  // namespace win
