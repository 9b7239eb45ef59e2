// version_note_writer.h: for tests that plant an older (or newer) program:
// a copy of a program file whose version note says another version.
#pragma once

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/win32/version/file_version.h"

// Copies the program to target with its version note set to v; false when
// the program carries no note.
inline bool write_program_with_version(const std::filesystem::path& program, const std::filesystem::path& target,
                                       const win::file_version& v)
{
    std::ifstream in(program, std::ios::binary);
    std::string image((std::istreambuf_iterator<char>(in)), {});
    win::file_version old;
    if (!win::parse_version_note(image, old)) return false;
    // The note's description is the only place the four numbers stand in
    // this order after the owner's name.
    std::string pattern = std::string("Korvalune\0\0\0", 12);
    const uint32_t old_numbers[4] = {old.major, old.minor, old.build, old.revision};
    pattern.append(reinterpret_cast<const char*>(old_numbers), sizeof old_numbers);
    const size_t at = image.find(pattern);
    if (at == std::string::npos) return false;
    const uint32_t numbers[4] = {v.major, v.minor, v.build, v.revision};
    std::memcpy(image.data() + at + 12, numbers, sizeof numbers);
    std::ofstream(target, std::ios::binary) << image;
    return true;
}
