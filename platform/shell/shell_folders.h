// shell_folders.h: the shell's special folders as item-id lists, their
// file-system paths, and the shell allocator that frees the lists.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/win32/sync/handle_table.h"

namespace shell {

// CSIDL numbers of the folders served here (each a known folder). The
// drives folder (the computer) has no path of its own.
inline constexpr int csidl_personal = 0x0005;   // the user's documents
inline constexpr int csidl_desktopdirectory = 0x0010;
inline constexpr int csidl_drives = 0x0011;
inline constexpr int csidl_common_programs = 0x0017;
inline constexpr int csidl_appdata = 0x001A;
inline constexpr int csidl_local_appdata = 0x001C;
inline constexpr int csidl_common_appdata = 0x0023;
inline constexpr int csidl_windows = 0x0024;
inline constexpr int csidl_system = 0x0025;
inline constexpr int csidl_program_files = 0x0026;
inline constexpr int csidl_profile = 0x0028;
inline constexpr int csidl_flag_create = 0x8000;

// An item-id list as the shell hands it out: opaque to the caller, freed
// through the shell allocator.
struct item_id_list;

// IMalloc: the shell's allocator; its free takes item-id lists.
struct imalloc : com::iunknown {
    virtual void* alloc(size_t bytes) = 0;
    virtual void free(void* block) = 0;

protected:
    ~imalloc() = default;
};

// SHGetMalloc: the process's shell allocator with a reference for the
// caller. Taking it loads the shell, which makes its classes creatable.
com::hresult sh_get_malloc(imalloc** out);
// SHGetSpecialFolderLocation: the folder's item-id list (made when missing,
// as a fresh machine has it); e_invalidarg for a folder not served here.
com::hresult sh_get_special_folder_location(win::handle owner, int csidl, item_id_list** out);
// SHGetPathFromIDListW: the list's path into a buffer of max_path units;
// false for a folder without a path.
bool sh_get_path_from_id_list_w(const item_id_list* list, char16_t* path);
// SHGetFolderPathW (current user, current path): the folder's path without
// a trailing backslash into a buffer of max_path units; e_invalidarg for a
// folder not served here, the error of a missing one.
com::hresult sh_get_folder_path_w(win::handle owner, int csidl, win::handle token, uint32_t flags, char16_t* path);

// SHGetSpecialFolderPathW: the folder's path without a trailing backslash
// into a buffer of max_path units, the folder made first when create is
// set; false for a folder not served here or one that does not exist.
bool sh_get_special_folder_path_w(win::handle owner, char16_t* path, int csidl, bool create);

// BROWSEINFOW in its 64-bit layout.
struct browse_info_w {
    win::handle owner = nullptr;
    const item_id_list* root = nullptr;
    char16_t* display_name = nullptr;   // max_path units: the chosen folder's name
    const char16_t* title = nullptr;
    uint32_t flags = 0;
    void* callback = nullptr;
    intptr_t param = 0;
    int32_t image = 0;
};
static_assert(sizeof(browse_info_w) == 64);
inline constexpr uint32_t bif_returnonlyfsdirs = 0x1, bif_newdialogstyle = 0x40;
// SHBrowseForFolderW: the chosen folder's item-id list (freed through the
// shell allocator), null when the browser was cancelled. The folder
// browser's dialog is the window layer's (gui::folder_browser_dialog).
item_id_list* sh_browse_for_folder_w(const browse_info_w* info);

// Makes the shell's classes creatable through COM (idempotent).
void register_shell_classes();

}  // namespace shell
