// folders.h: the machine's known folders (program data, program files, the
// user's profile and application data, Windows and its system folder), the
// temporary folder and unique temporary file names.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32/sync/handle_table.h"

namespace win {

using hresult = int32_t;
inline constexpr hresult s_ok = 0;
inline constexpr hresult e_invalidarg = int32_t(0x80070057);
inline constexpr hresult hresult_from_win32(uint32_t error)
{
    return error == 0 ? s_ok : int32_t(0x80070000 | (error & 0xFFFF));
}

struct known_folder_id {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const known_folder_id&) const = default;
};

inline constexpr known_folder_id folderid_program_data{0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};
inline constexpr known_folder_id folderid_program_files{0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
inline constexpr known_folder_id folderid_program_files_x86{0x7C5A40EF, 0xA0FB, 0x4BFC, {0x87, 0x4A, 0xC0, 0xF2, 0xE0, 0xB9, 0xFA, 0x8E}};
inline constexpr known_folder_id folderid_local_app_data{0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
inline constexpr known_folder_id folderid_roaming_app_data{0x3EB685DB, 0x65F9, 0x4CF6, {0xA0, 0x3A, 0xE3, 0xEF, 0x65, 0x72, 0x9F, 0x3D}};
inline constexpr known_folder_id folderid_profile{0x5E6C858F, 0x0E22, 0x4760, {0x9A, 0xFE, 0xEA, 0x33, 0x17, 0xB6, 0x71, 0x73}};
inline constexpr known_folder_id folderid_windows{0xF38BF404, 0x1D43, 0x42F2, {0x93, 0x05, 0x67, 0xDE, 0x0B, 0x28, 0xFC, 0x23}};
inline constexpr known_folder_id folderid_system{0x1AC14E77, 0x02E7, 0x4E5D, {0xB7, 0x44, 0x2E, 0xB1, 0xAE, 0x51, 0x98, 0xB7}};

inline constexpr known_folder_id folderid_documents{0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};
inline constexpr known_folder_id folderid_desktop{0xB4BFCC3A, 0xDB2C, 0x424C, {0xB0, 0x29, 0x7F, 0xE9, 0x9A, 0x87, 0xC6, 0x41}};
inline constexpr known_folder_id folderid_common_programs{0x0139D44E, 0x6AFE, 0x49F2, {0x86, 0x90, 0x3D, 0xAF, 0xCA, 0xE6, 0xFF, 0xB8}};

inline constexpr uint32_t kf_flag_create = 0x00008000;

// SHGetKnownFolderPath: the folder's path without a trailing backslash.
// An unknown identifier gives e_invalidarg; a folder that does not exist
// gives the error of error_file_not_found, unless kf_flag_create makes it.
// Only the current user's token (null) is served.
hresult sh_get_known_folder_path(const known_folder_id& id, uint32_t flags, handle token, std::u16string& path);

// GetTempPathW: the user's temporary folder with a trailing backslash
// (made when missing). Returns its length without the NUL; when the buffer
// is too small, the size it needs with the NUL and nothing written.
uint32_t get_temp_path_w(uint32_t buffer_length, char16_t* buffer);
// GetTempFileNameW: "<dir>\<first 3 of prefix><hex>.TMP" into a buffer of
// max_path units. With unique 0 it picks a number and creates the empty
// file (up to 65535 tries); else it only forms the name. Returns the number
// used, or 0 with the last error.
uint32_t get_temp_file_name_w(const char16_t* path_name, const char16_t* prefix, uint32_t unique,
                              char16_t* temp_file_name);

// The Windows folder and its system folder, without a trailing backslash;
// results as get_temp_path_w.
uint32_t get_windows_directory_w(char16_t* buffer, uint32_t size);
uint32_t get_system_directory_w(char16_t* buffer, uint32_t size);

// GetModuleFileNameW of the running program (module null only): its
// Windows path when the executable lies on the machine root, as an
// installed program does. Elsewhere (a build folder) there is no such path:
// 0 with error_file_not_found. The result is cut to the buffer and ends
// with a NUL; the length without it.
uint32_t get_module_file_name_w(handle module, char16_t* buffer, uint32_t size);

}  // namespace win
