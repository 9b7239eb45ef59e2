// shell_folders.h: the shell's special folders as item-id lists, their
// file-system paths, and the shell allocator that frees the lists.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/win32/sync/handle_table.h"

namespace shell {

// CSIDL numbers of the folders served here.
inline constexpr int csidl_desktopdirectory = 0x0010;
inline constexpr int csidl_common_programs = 0x0017;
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
// SHGetPathFromIDListW: the list's path into a buffer of max_path units.
bool sh_get_path_from_id_list_w(const item_id_list* list, char16_t* path);

// Makes the shell's classes creatable through COM (idempotent).
void register_shell_classes();

}  // namespace shell
