// open_file_dialog.h: GetOpenFileNameW. No screen here shows a file chooser:
// the answers come from a script file in the machine root, the way a user
// would pick files one dialog after another.
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/gui/window_types.h"

namespace gui {

// OPENFILENAMEW in its 64-bit layout.
struct open_file_name_w {
    uint32_t struct_size = sizeof(open_file_name_w);
    hwnd owner = nullptr;
    hinstance instance = nullptr;
    const char16_t* filter = nullptr;   // pairs of texts, each ended by NUL, the list by an empty one
    char16_t* custom_filter = nullptr;
    uint32_t max_cust_filter = 0;
    uint32_t filter_index = 0;
    char16_t* file = nullptr;           // in: the initial name; out: the chosen path
    uint32_t max_file = 0;              // units of file, its NUL included
    char16_t* file_title = nullptr;
    uint32_t max_file_title = 0;
    const char16_t* initial_dir = nullptr;
    const char16_t* title = nullptr;
    uint32_t flags = 0;
    uint16_t file_offset = 0;
    uint16_t file_extension = 0;
    const char16_t* def_ext = nullptr;
    intptr_t cust_data = 0;
    void* hook = nullptr;
    const char16_t* template_name = nullptr;
    void* reserved = nullptr;
    uint32_t reserved2 = 0;
    uint32_t flags_ex = 0;
};
static_assert(sizeof(open_file_name_w) == 152);

inline constexpr uint32_t ofn_hidereadonly = 0x4, ofn_nochangedir = 0x8, ofn_pathmustexist = 0x800,
                          ofn_filemustexist = 0x1000;

// The script: ROOT/dialogs/open_file.txt, one answer per line, taken from
// the top by each dialog. "cancel" cancels; a Windows path is chosen; a bare
// name is chosen in the dialog's initial folder. With ofn_filemustexist a
// file that is not there cannot be chosen and the dialog is cancelled, as it
// is without a script or when the path does not fit the buffer. True with
// the path in file (and file_offset and file_extension set) when chosen.
bool get_open_file_name_w(open_file_name_w* ofn);
std::filesystem::path open_file_script_path();

}  // namespace gui
