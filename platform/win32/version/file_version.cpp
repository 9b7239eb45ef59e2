// file_version.cpp: the product version note of ELF files, read through
// the section headers with every offset checked against the file's size.
#include "platform/win32/version/file_version.h"

#include <elf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "platform/machine/path_map.h"

namespace win {
namespace {

// Finds a named note section in a 64-bit little-endian ELF file and takes four 32-bit numbers from
// it. The parser sees the file only through a reader callback and a total size, so the same code
// serves an image in memory and an open file. It goes from the file header to the section headers,
// then to the name table, and from there to the note. A failed check ends the search with false,
// and the result is written only once the whole note has been accepted.
constexpr char note_section[] = ".note.korvalune.version";
// As an array this includes the closing NUL, so its size is 10, which is the name size the note
// must state.
constexpr char note_owner[] = "Korvalune";
constexpr uint32_t note_type = 1;
// The section names of a program file fill a few KiB; a larger table is
// not one of ours.
constexpr uint64_t max_name_table = 1u << 20;

// Reads `size` bytes at `offset` into out; false when they are not all there.
using byte_reader = std::function<bool(uint64_t offset, uint64_t size, std::string& out)>;

// The offset is compared first so that the subtraction cannot wrap below zero. The copy is needed
// because the bytes may not be aligned for T.
template <typename T>
bool read_at(std::string_view bytes, uint64_t offset, T& out)
{
    if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, bytes.data() + offset, sizeof(T));
    return true;
}

// Fetches just the bytes of one T through the reader, then decodes them with the overload above.
template <typename T>
bool read_at(const byte_reader& read, uint64_t offset, T& out)
{
    std::string bytes;
    return read(offset, sizeof(T), bytes) && read_at(std::string_view(bytes), 0, out);
}

// Rounds up to a multiple of 4, as note fields are padded: 10 becomes 12, and 12 stays 12.
uint64_t align4(uint64_t v) { return (v + 3) & ~uint64_t(3); }

// Only the header, the section headers, the section names and the start of
// the note section are read: program files run to a hundred MiB and more.
bool parse_note(const byte_reader& read, uint64_t size, file_version& out)
{
    Elf64_Ehdr header;
    // The entry size must match because the headers are indexed as an array of Elf64_Shdr below.
    // The index test also refuses a file with no sections, since no index is below 0.
    if (!read_at(read, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum)
        return false;
    std::string sections;
    // The count is a 16-bit field, so at most 65535 headers of 64 bytes, just under 4 MiB, are
    // asked for.
    if (header.e_shoff > size || !read(header.e_shoff, uint64_t(header.e_shnum) * sizeof(Elf64_Shdr), sections))
        return false;
    Elf64_Shdr names;
    if (!read_at(std::string_view(sections), uint64_t(header.e_shstrndx) * sizeof(Elf64_Shdr), names) ||
        names.sh_offset > size || size - names.sh_offset < names.sh_size || names.sh_size > max_name_table)
        return false;
    std::string name_table;
    if (!read(names.sh_offset, names.sh_size, name_table)) return false;
    for (uint32_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section;
        if (!read_at(std::string_view(sections), uint64_t(i) * sizeof(Elf64_Shdr), section)) return false;
        // A name offset outside the table rules out this section only, not the file.
        if (section.sh_name >= name_table.size()) continue;
        const std::string_view rest = std::string_view(name_table).substr(section.sh_name);
        if (rest.substr(0, rest.find('\0')) != note_section) continue;
        // A section of type SHT_NOBITS occupies no bytes in the file, so its offset leads to no
        // note. The first section with the right name decides: if it is unfit, no later one is
        // tried.
        if (section.sh_type == SHT_NOBITS || section.sh_offset > size || size - section.sh_offset < section.sh_size)
            return false;
        Elf64_Nhdr note;
        if (section.sh_size < sizeof note || !read_at(read, section.sh_offset, note) || note.n_type != note_type ||
            note.n_namesz != sizeof note_owner || note.n_descsz != 4 * sizeof(uint32_t))
            return false;
        // Offsets are relative to the section. The note header takes 12 bytes and the 10-byte
        // owner is padded to 12, so the numbers start at 24 and end at 40.
        const uint64_t name_at = sizeof note, desc_at = name_at + align4(note.n_namesz);
        std::string owner_and_version;
        if (desc_at + note.n_descsz > section.sh_size ||
            !read(section.sh_offset + name_at, desc_at - name_at + note.n_descsz, owner_and_version) ||
            std::memcmp(owner_and_version.data(), note_owner, sizeof note_owner) != 0)
            return false;
        uint32_t v[4];
        std::memcpy(v, owner_and_version.data() + (desc_at - name_at), sizeof v);
        out = {v[0], v[1], v[2], v[3]};
        return true;
    }
    return false;
}

}  // namespace

bool parse_version_note(std::string_view image, file_version& out)
{
    // The view is captured by value, but the bytes stay the caller's and must outlive the parse.
    const byte_reader read = [image](uint64_t offset, uint64_t n, std::string& bytes) {
        if (offset > image.size() || image.size() - offset < n) return false;
        bytes.assign(image.substr(offset, n));
        return true;
    };
    return parse_note(read, image.size(), out);
}

bool get_file_product_version(std::u16string_view path, file_version& out)
{
    std::filesystem::path host;
    if (!nt::success(machine::map_path(path, host))) return false;
    const int fd = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool found = false;
    // Only a regular file has a size that the offset checks can rely on.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const byte_reader read = [fd](uint64_t offset, uint64_t n, std::string& bytes) {
            bytes.resize(n);
            uint64_t done = 0;
            while (done < n) {
                // pread may return fewer bytes than asked, so the loop goes on from where it
                // stopped; 0 means the file ended early.
                const ssize_t got = ::pread(fd, bytes.data() + done, n - done, off_t(offset + done));
                if (got <= 0) return false;
                done += uint64_t(got);
            }
            return true;
        };
        found = parse_note(read, uint64_t(st.st_size), out);
    }
    ::close(fd);
    return found;
}

}  // namespace win
