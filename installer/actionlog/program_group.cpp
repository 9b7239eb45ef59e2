// program_group.cpp: the uninstall entry, the folders of Start-menu program
// groups and the ".tuhta" file type.
#include "installer/actionlog/program_group.h"

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "demon/system/version_text.h"
#include "driver/control/version_text.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/file_utils.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

// Asks the shell for the common programs folder and appends the name to it. The maker is not used
// for the lookup. A failure at either shell call gives an empty path, which the callers below test
// for.
std::u16string program_group_path(demon::shell_link_maker&, std::u16string_view name)
{
    shell::item_id_list* list = nullptr;
    if (com::failed(shell::sh_get_special_folder_location(nullptr, shell::csidl_common_programs, &list))) return {};
    char16_t buffer[win::max_path] = {};
    const bool found = shell::sh_get_path_from_id_list_w(list, buffer);
    shell::imalloc* allocator = nullptr;
    // The shell allocated the list, so it goes back through the shell's own allocator. This
    // happens before found is looked at, so a failed path lookup frees it too.
    if (com::succeeded(shell::sh_get_malloc(&allocator))) {
        allocator->free(list);
        allocator->release();
    }
    if (!found) return {};
    std::u16string path(buffer);
    // A backslash is added only where none ends the folder: "C:\Menu" and "Tools" give
    // "C:\Menu\Tools", and a drive root such as "D:\" does not get a second one.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return path + std::u16string(name);
}

bool create_program_group_dir(demon::shell_link_maker& maker, std::u16string& path, std::u16string_view name)
{
    path = program_group_path(maker, name);
    // A path of max_path characters or more is refused, since the limit counts the terminating
    // null as well.
    if (path.empty() || path.size() >= win::max_path) return false;
    return win::create_directory_w(path.c_str(), nullptr) || win::get_last_error() == win::error_already_exists;
}

bool delete_program_group(demon::shell_link_maker& maker, std::u16string_view name)
{
    const std::u16string path = program_group_path(maker, name);
    // An empty path means that the folder is unknown, and nothing may be deleted then. The outcome
    // of the deletion does not reach the caller.
    if (!path.empty()) delete_dir_files(cl::with_backslash(path));
    return true;
}

void shell_free(shell::item_id_list* block)
{
    if (!block) return;
    shell::imalloc* allocator = nullptr;
    if (com::succeeded(shell::sh_get_malloc(&allocator))) {
        allocator->free(block);
        allocator->release();
    }
}

void add_uninstall_software(demon::action_log& log, std::u16string_view install_dir)
{
    crash_mark_func("add_uninstall_software");
    const install_settings& s = settings();
    const std::u16string key_path = std::u16string(uninstall_key) + u"\\" + s.product;
    // The key is created and recorded before any value is written. The values get no records of
    // their own: undoing the kind 5 record deletes the key they stand in.
    action_log_create_reg_key(log, key_path);
    cl::winreg_key key;
    if (!cl::winreg_open(key, key_path.c_str(), win::hkey_local_machine, win::key_write)) {
        cl::trace_format(&cl::msg_tracer, "Error opening registry key %?.\n", key_path);
        return;
    }
    const std::u16string folder = cl::with_backslash(install_dir);
    std::u16string program = folder + own_exe_name();
    // Without quotes a path with a space would fall apart into several words once " -uninstall" or
    // " -config" is put after it.
    if (program.find(u' ') != std::u16string::npos) program = u'"' + program + u'"';
    // The minor number has at least two digits: 7, 3 and 1 give "7.03.1".
    const std::u16string full_version =
        cl::format(u"%u.%02u.%u", product_version_major, product_version_minor, product_version_build);
    const uint32_t n = demon::version_to_int(full_version, 2, 0);
    // A setting without an address stays empty instead of becoming a bare product suffix.
    auto link = [](const std::u16string& url) { return url.empty() ? url : url + product_web_url(); };
    const std::pair<const char16_t*, std::u16string> texts[] = {
        {u"DisplayName", s.product + u" " + full_version},
        {u"UninstallString", program + u" -uninstall"},
        {u"ModifyPath", program + u" -config"},
        {u"DisplayIcon", program},
        {u"InstallLocation", cl::without_backslash(install_dir)},
        {u"Readme", folder + s.readme},
        {u"HelpLink", link(s.help_url)},
        {u"Publisher", u"Tumo"},
        {u"UrlInfoAbout", link(s.info_url)},
        {u"UrlUpdateInfo", link(s.update_url)},
        {u"DisplayVersion", full_version},
    };
    for (const auto& [name, text] : texts) reg_key_set_string(key, name, text);
    // n holds major times 100 plus minor, so 703 is split into 7 and 3.
    reg_key_set_dword(key, u"VersionMajor", n / 100);
    reg_key_set_dword(key, u"VersionMinor", n % 100);
    reg_key_set_string(key, u"Comments", cl::ml.get("varo_desc"));
}

// Takes no action log, so a rollback has no record from here to undo; unregister_tuhta_type is the
// counterpart that takes the type away.
void register_tuhta_type()
{
    cl::winreg_write_string(win::hkey_classes_root, u".tuhta", u"", u"");
    cl::winreg_write_string(win::hkey_classes_root, u".tuhta", u"Content Type", u"application/hta");
    cl::trace_format(&cl::msg_tracer, "File extension .tuhta registered.\n");
}

bool unregister_tuhta_type()
{
    return cl::winreg_delete_key(u".tuhta", win::hkey_classes_root);
}

}  // namespace setup
