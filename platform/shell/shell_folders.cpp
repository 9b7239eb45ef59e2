// shell_folders.cpp: the desktop, the common programs and the program files
// folders on the machine root, handed out as item-id lists that carry their
// path, and the folder browser, whose dialog is the window layer's.
#include "platform/shell/shell_folders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "platform/gui/wizard_driver.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"

namespace shell {

// An empty path marks the drives folder, which sh_get_path_from_id_list_w refuses to turn into a
// path.
struct item_id_list {
    std::u16string path;
};

namespace {

// The allocator lives for the process; its count only tells callers that
// balanced their references.
class shell_malloc final : public imalloc {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        // Only IUnknown can be asked for here; any other id clears the output and fails without
        // touching the count.
        if (iid == com::iid_iunknown) {
            *out = static_cast<imalloc*>(this);
            add_ref();
            return com::s_ok;
        }
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    // Reaching zero destroys nothing, because the object is a static of sh_get_malloc.
    uint32_t release() override { return --refs; }
    // The nothrow form returns null when memory runs out, so no exception crosses the COM
    // interface.
    void* alloc(size_t bytes) override { return ::operator new(bytes, std::nothrow); }
    // Every block this shell hands out is an item-id list.
    void free(void* block) override { delete static_cast<item_id_list*>(block); }

private:
    std::atomic<uint32_t> refs{1};
};

// The known folder behind a CSIDL; null for one not served here.
const win::known_folder_id* known_folder_of(int csidl)
{
    // The create flag is masked off before the match, so 0x8005 and 0x0005 both select the
    // documents folder.
    switch (csidl & ~csidl_flag_create) {
    case csidl_personal: return &win::folderid_documents;
    case csidl_desktopdirectory: return &win::folderid_desktop;
    case csidl_common_programs: return &win::folderid_common_programs;
    case csidl_appdata: return &win::folderid_roaming_app_data;
    case csidl_local_appdata: return &win::folderid_local_app_data;
    case csidl_common_appdata: return &win::folderid_program_data;
    case csidl_windows: return &win::folderid_windows;
    case csidl_system: return &win::folderid_system;
    case csidl_program_files: return &win::folderid_program_files;
    case csidl_profile: return &win::folderid_profile;
    default: return nullptr;
    }
}

}  // namespace

com::hresult sh_get_malloc(imalloc** out)
{
    // The function-local static is built once, on the first call, even when several threads arrive
    // together.
    static shell_malloc allocator;
    if (!out) return com::e_pointer;
    register_shell_classes();
    // The count starts at 1 for the static itself, so the first caller brings it to 2 and a
    // balanced release brings it back.
    allocator.add_ref();
    *out = &allocator;
    return com::s_ok;
}

com::hresult sh_get_special_folder_location(win::handle owner, int csidl, item_id_list** out)
{
    if (!out) return com::e_pointer;
    *out = nullptr;
    // The drives folder is handled before the lookup because known_folder_of has no entry for it
    // and would turn it into e_invalidarg.
    if ((csidl & ~csidl_flag_create) == csidl_drives) {
        *out = new (std::nothrow) item_id_list{};
        return *out ? com::s_ok : com::e_outofmemory;
    }
    const win::known_folder_id* id = known_folder_of(csidl);
    if (!id) return com::e_invalidarg;
    std::u16string path;
    // Creation is requested whether or not csidl carries the create flag, unlike in
    // sh_get_folder_path_w, which passes it on only when set.
    if (com::hresult h = win::sh_get_known_folder_path(*id, win::kf_flag_create, nullptr, path); com::failed(h))
        return h;
    *out = new (std::nothrow) item_id_list{std::move(path)};
    return *out ? com::s_ok : com::e_outofmemory;
}

bool sh_get_path_from_id_list_w(const item_id_list* list, char16_t* path)
{
    // The length must stay below max_path to leave room for the NUL. On false the caller's buffer
    // is not written.
    if (!list || !path || list->path.empty() || list->path.size() >= win::max_path) return false;
    std::memcpy(path, list->path.data(), list->path.size() * sizeof(char16_t));
    path[list->path.size()] = 0;
    return true;
}

com::hresult sh_get_folder_path_w(win::handle, int csidl, win::handle token, uint32_t, char16_t* path)
{
    // A token would name another user, and only the current one is served, so it must be null.
    if (!path || token) return com::e_invalidarg;
    const win::known_folder_id* id = known_folder_of(csidl);
    if (!id) return com::e_invalidarg;
    std::u16string found;
    const uint32_t flags = (csidl & csidl_flag_create) ? win::kf_flag_create : 0;
    if (com::hresult h = win::sh_get_known_folder_path(*id, flags, nullptr, found); com::failed(h)) return h;
    // A path that would not fit with its NUL is refused rather than cut, and the buffer stays as
    // it was.
    if (found.size() >= win::max_path) return com::e_invalidarg;
    std::memcpy(path, found.data(), found.size() * sizeof(char16_t));
    path[found.size()] = 0;
    return com::s_ok;
}

bool sh_get_special_folder_path_w(win::handle owner, char16_t* path, int csidl, bool create)
{
    // The bool becomes the create flag inside csidl, where sh_get_folder_path_w looks for it.
    return com::succeeded(sh_get_folder_path_w(owner, csidl | (create ? csidl_flag_create : 0), nullptr, 0, path));
}

item_id_list* sh_browse_for_folder_w(const browse_info_w* info)
{
    if (!info) return nullptr;
    std::u16string folder;
    if (!gui::folder_browser_dialog(static_cast<gui::hwnd>(info->owner), info->title ? info->title : u"", folder))
        return nullptr;
    if (info->display_name) {
        // The display name is the part after the last backslash: "C:\data\docs" gives "docs". A
        // root such as "C:\" leaves nothing after it, so the whole path is used instead.
        const size_t slash = folder.find_last_of(u'\\');
        std::u16string name = slash == std::u16string::npos ? folder : folder.substr(slash + 1);
        if (name.empty()) name = folder;
        // Unlike the path functions, a long name is shortened to fit, with one unit kept for the
        // NUL; the returned list still holds the full path.
        name.resize(std::min<size_t>(name.size(), win::max_path - 1));
        std::memcpy(info->display_name, name.data(), name.size() * sizeof(char16_t));
        info->display_name[name.size()] = 0;
    }
    // The move empties folder, so it has to come after the display name has been taken from it.
    return new (std::nothrow) item_id_list{std::move(folder)};
}

}  // namespace shell
