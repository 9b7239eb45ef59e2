// program_group.cpp: the folders of Start-menu program groups.
#include "installer/actionlog/program_group.h"

#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

std::u16string program_group_path(demon::shell_link_maker&, std::u16string_view name)
{
    shell::item_id_list* list = nullptr;
    if (com::failed(shell::sh_get_special_folder_location(nullptr, shell::csidl_common_programs, &list))) return {};
    char16_t buffer[win::max_path] = {};
    const bool found = shell::sh_get_path_from_id_list_w(list, buffer);
    shell::imalloc* allocator = nullptr;
    if (com::succeeded(shell::sh_get_malloc(&allocator))) {
        allocator->free(list);
        allocator->release();
    }
    if (!found) return {};
    std::u16string path(buffer);
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return path + std::u16string(name);
}

bool create_program_group_dir(demon::shell_link_maker& maker, std::u16string& path, std::u16string_view name)
{
    path = program_group_path(maker, name);
    if (path.empty() || path.size() >= win::max_path) return false;
    return win::create_directory_w(path.c_str(), nullptr) || win::get_last_error() == win::error_already_exists;
}

}  // namespace setup
