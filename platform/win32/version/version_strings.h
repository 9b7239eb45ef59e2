// version_strings.h: the string tables of a program file's version resource
// (company, product and the other named fields per language and code page)
// as GetFileVersionInfoSizeW, GetFileVersionInfoW and VerQueryValueW give
// them. The build's programs carry only the numeric version note; string
// tables exist for the files a caller of this process declared, as a
// machine's third-party programs would carry them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace win {

inline constexpr uint32_t error_resource_type_not_found = 1813;

// One translation of the string table: its language and code page and the
// fields ("CompanyName", "ProductName", ...) in that language.
struct version_translation {
    uint16_t language = 0x0409;
    uint16_t code_page = 0x04B0;
    std::vector<std::pair<std::u16string, std::u16string>> fields;
};

// Declares the string tables of the file at the Windows path (an empty list
// takes them away). The path is compared without regard to case.
void set_file_version_strings(std::u16string_view path, std::vector<version_translation> translations);

// The bytes the file's version block takes; 0 with the last error set
// (error_file_not_found for a missing file, error_resource_type_not_found
// for a file without a string table). *handle is set to 0.
uint32_t get_file_version_info_size_w(std::u16string_view path, uint32_t* handle);
// Copies the block into data (size bytes, at least the size above).
bool get_file_version_info_w(std::u16string_view path, uint32_t handle, uint32_t size, void* data);
// "\VarFileInfo\Translation": the pairs of language and code page (4 bytes
// each, *length in bytes). "\StringFileInfo\llllcccc\Field" (the language
// and code page as eight hexadecimal digits, either case): the field's
// NUL-terminated text, *length in characters with the NUL. False for a
// name the block does not hold or a block this layer did not make.
bool ver_query_value_w(const void* block, std::u16string_view sub_block, const void** buffer, uint32_t* length);

}  // namespace win
