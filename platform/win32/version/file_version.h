// file_version.h: the version resource of a program file. Every program of
// the build carries its product version as an ELF note (".note.korvalune.
// version": major, minor, build, revision) written at build time; this
// reads it as GetFileVersionInfoW and VerQueryValueW would give it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace win {

struct file_version {
    uint32_t major = 0, minor = 0, build = 0, revision = 0;
};

// The file's product version; false for a file without one (or that is not
// there, or not an ELF file). The path is a Windows path on the machine
// root.
bool get_file_product_version(std::u16string_view path, file_version& out);
// The note in an ELF image's bytes; false when there is none or the image
// is malformed.
bool parse_version_note(std::string_view image, file_version& out);

}  // namespace win
