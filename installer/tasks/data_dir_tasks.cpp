// data_dir_tasks.cpp: the tasks on the program-data folder, the product's
// version keys and install.ini's file lists.
#include "installer/tasks/data_dir_tasks.h"

#include "common/dll/dll_cache.h"
#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/format/tformat.h"
#include "common/ini/ini_file.h"
#include "common/registry/winreg_key.h"
#include "common/security/file_acl.h"
#include "common/strutil/compare.h"
#include "common/strutil/path.h"
#include "demon/actionlog/shell_link_maker.h"
#include "demon/system/process_helpers.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/setup_registry.h"
#include "platform/com/com.h"
#include "platform/win32/file/file.h"
#include "platform/win32/security/advapi32_library.h"
#include "platform/win32/sync/win_error.h"

namespace setup {
namespace {

// Write data, append data, write extended attributes, write attributes.
constexpr uint32_t user_write_mask = 0x116;
// Relative to the data folder. grant_write_permissions puts the folder in front and later takes
// the "pub" folder back out of the joined pattern.
constexpr char16_t template_pattern[] = u"pub\\*_tpl.*";

// Reads the thread's last error at the moment of the call, so it has to be evaluated before
// another system call can replace that value.
std::u16string last_error_text()
{
    return cl::system_error_text(win::get_last_error());
}

bool starts_with_nocase(std::u16string_view text, std::u16string_view prefix)
{
    // The size test comes first because the comparison reads prefix.size() characters from both
    // texts. Lengths are passed since a view need not end in a null character.
    return text.size() >= prefix.size() &&
           cl::wcsnicmp_len(text.data(), prefix.size(), prefix.data(), prefix.size()) == 0;
}

// The entry after a macro of `length` characters and the one backslash that
// may follow it.
std::u16string_view after_macro(std::u16string_view entry, size_t length)
{
    // The caller must have matched the macro already: remove_prefix needs at least `length`
    // characters. "%desktop%\Foo.lnk" with length 9 becomes "\Foo.lnk", then "Foo.lnk", which fits
    // behind a folder that ends in a backslash.
    entry.remove_prefix(length);
    if (!entry.empty() && entry.front() == u'\\') entry.remove_prefix(1);
    return entry;
}

// Decides which subkeys delete_old_version_keys deletes with their whole tree, so loosening it
// widens the deletion. "7.1" passes; "Installer" fails at its first letter.
bool is_version_name(std::u16string_view name)
{
    if (name.empty()) return false;   // never the product key itself
    for (char16_t c : name)
        if ((c < u'0' || c > u'9') && c != u'.') return false;
    return true;
}

}  // namespace

bool read_install_list(std::u16string_view section, std::vector<std::u16string>& lines)
{
    // The file is read afresh on each call, from setup's program folder and not from the data
    // folder the entries refer to.
    cl::ini_file ini;
    ini.set_file(settings().program_dir + install_ini_name, false);
    return ini.get_section(section, lines, cl::ini_other_lines);
}

bool update_save_files(std::u16string_view data_dir, saved_file_list& saved)
{
    crash_mark_func("update_save_files");
    cl::trace_format(&cl::msg_tracer, "Backing up files to be saved on update.\n");
    std::vector<std::u16string> entries;
    // A missing install.ini and a missing section look the same here: nothing to save, which
    // counts as success.
    if (!read_install_list(u"save_on_update", entries)) return true;
    const std::u16string temp = temp_dir();
    bool result = true;
    for (const std::u16string& entry : entries) {
        const std::u16string source = cl::with_backslash(data_dir) + entry;
        // This creates an empty file to reserve the name, so the copy below must be allowed to
        // overwrite (the false argument).
        const std::u16string target = cl::temp_file_in_dir(temp);
        if (win::copy_file_w(source.c_str(), target.c_str(), false)) {
            // The entry is stored relative, as install.ini has it; restore_saved_files joins it to
            // the data folder it is given.
            saved.emplace_back(entry, target);
            continue;
        }
        // The error text is built as an argument here, before the deletion below can change the
        // last error.
        cl::trace_format(&cl::msg_tracer, "Copying file %? to %? failed (%?).\n", source, target, last_error_text());
        result = false;
        if (!target.empty()) win::delete_file_w(target.c_str());   // the empty file made for the copy
    }
    return result;
}

// Works through the list from the front and removes what is done, so calling it again retries just
// the pairs that failed.
bool restore_saved_files(std::u16string_view data_dir, saved_file_list& saved)
{
    crash_mark_func("restore_saved_files");
    cl::trace_format(&cl::msg_tracer, "Restoring backup files from previous installation.\n");
    bool result = true;
    for (auto it = saved.begin(); it != saved.end();) {
        const std::u16string target = cl::with_backslash(data_dir) + it->first;
        if (win::copy_file_w(it->second.c_str(), target.c_str(), false)) {
            // The result is not checked: once the entry is back in place the pair leaves the list,
            // even if its backup file stays behind.
            win::delete_file_w(it->second.c_str());
            // Erasing from a deque invalidates its iterators, so the loop goes on from the one
            // erase returns; the increment below belongs to the failure path.
            it = saved.erase(it);
            continue;
        }
        cl::trace_format(&cl::msg_tracer, "Copying file %? to %? failed (%?).\n", it->second, target,
                         last_error_text());
        result = false;
        ++it;
    }
    return result;
}

bool remove_saved_files(saved_file_list& saved)
{
    crash_mark_func("remove_saved_files");
    bool result = true;
    for (auto it = saved.begin(); it != saved.end();) {
        cl::trace_format(&cl::msg_tracer, "Deleting file %?: \n", it->second);
        // A backup that has already gone makes the deletion fail too, so its pair stays in the
        // list and the result is false.
        if (win::delete_file_w(it->second.c_str())) {
            cl::trace_format(&cl::msg_tracer, "successful.\n");
            it = saved.erase(it);
            continue;
        }
        cl::trace_format(&cl::msg_tracer, "failed (%?).\n", last_error_text());
        result = false;
        ++it;
    }
    return result;
}

bool delete_programdata_files(std::u16string_view data_dir)
{
    crash_mark_func("delete_programdata_files");
    cl::trace_format(&cl::msg_tracer, "Deleting ProgramData files.\n");
    std::vector<std::u16string> entries;
    if (!read_install_list(u"delete_on_install", entries)) return true;
    bool result = true;
    // One failure does not end the loop; the remaining entries are still tried and the result just
    // remembers it.
    for (const std::u16string& entry : entries)
        if (!cl::delete_file_force(cl::with_backslash(data_dir) + entry)) result = false;
    return result;
}

void delete_old_version_keys()
{
    const std::u16string key_path = cl::brand_reg_path(settings().registry_product);
    cl::winreg_key key;
    // Without the product key, or without full access to it, there is nothing to do and nothing is
    // logged.
    if (!cl::winreg_open(key, key_path.c_str(), win::hkey_local_machine, win::key_all_access)) return;
    std::vector<std::u16string> names;
    // The names are collected before the first deletion, because deleting subkeys during an
    // enumeration shifts the indexes and would skip some.
    winreg_enum_subkeys(key, names);
    for (const std::u16string& name : names) {
        // Skips names that are not versions and, through the second operand, those whose tree was
        // deleted; just a failed deletion reaches the trace, which takes its reason from
        // key.status.
        if (!is_version_name(name) || cl::winreg_delete_tree(key, name.c_str())) continue;
        cl::trace_format(&cl::msg_tracer, "Error deleting registry key %?: %?\n", key_path + u"\\" + name,
                         cl::system_error_text(uint32_t(key.status)));
    }
}

void remove_data_dir(std::u16string_view product)
{
    // The folder passed in must end in a backslash, since the names are appended directly.
    auto remove_below = [&](const std::u16string& folder) {
        // The product's folder has to go first, or its parent could not be empty. RemoveDirectory
        // refuses a folder with content, so user data or another product's folder keeps both
        // levels in place; the results are ignored for that reason.
        win::remove_directory_w((folder + u"Tumo\\" + std::u16string(product)).c_str());
        win::remove_directory_w((folder + u"Tumo").c_str());
    };
    // Without the known folder the names would count from the current folder.
    const std::u16string program_data = cl::known_folder_path(win::folderid_program_data);
    if (!program_data.empty()) remove_below(cl::with_backslash(program_data));
    for (const std::u16string& folder : cl::user_profile_dirs())
        if (!folder.empty()) remove_below(cl::with_backslash(folder));
}

// Builds the SID of the Users group, opens the object with just enough access to change its access
// list, and lets set_file_acl add the entry. Past the allocation, each way out has to free the
// SID.
bool allow_users_write(const std::u16string& path, uint32_t mask, uint32_t mode, bool inherit)
{
    static cl::static_dll_func allocate_fn(u"ADVAPI32.DLL", "AllocateAndInitializeSid");
    static cl::static_dll_func free_fn(u"ADVAPI32.DLL", "FreeSid");
    auto* allocate = allocate_fn.as<win::allocate_and_initialize_sid_fn>();
    auto* free_sid = free_fn.as<win::free_sid_fn>();
    // Both functions are required before anything is allocated, so a SID that could not be freed
    // is never made.
    if (!allocate || !free_sid) return false;
    win::sid* users = nullptr;
    // Two subauthorities are used, 32 (the built-in domain) and 545 (Users), which gives
    // S-1-5-32-545 whatever the group is called in the system's language.
    if (!allocate(&win::security_nt_authority, 2, win::security_builtin_domain_rid, win::domain_alias_rid_users, 0, 0,
                  0, 0, 0, 0, &users))
        return false;
    // Reading and rewriting the access list needs no access to the data, and sharing read and
    // write lets the open succeed while other programs use the file.
    auto open = [&](uint32_t flags) {
        return win::create_file_w(path.c_str(), win::write_dac | win::read_control,
                                  win::file_share_read | win::file_share_write, nullptr, win::open_existing, flags,
                                  nullptr);
    };
    win::handle h = open(0);
    // CreateFile opens a folder only with the backup flag. A file that failed for another reason
    // is simply tried a second time.
    if (h == win::invalid_handle_value) h = open(win::file_flag_backup_semantics);   // a folder
    if (h == win::invalid_handle_value) {
        free_sid(users);
        return false;
    }
    // A path beginning with "\\.\" names a device and not a file on disk, and the security
    // functions need to be told which kind the handle is.
    const win::se_object_type type =
        starts_with_nocase(path, u"\\\\.\\") ? win::se_object_type::kernel_object : win::se_object_type::file;
    // The result is kept in a variable so that the handle and the SID, both used by this call, can
    // be released before returning.
    const bool set = cl::set_file_acl(h, type, users, mask, mode, inherit);
    win::close_handle(h);
    free_sid(users);
    return set;
}

bool grant_user_write_access(const std::u16string& path)
{
    if (!cl::file_exists(path)) {
        // create_new fails if the file has appeared since the test above, so existing content is
        // not truncated. A failure is just traced: the grant below opens existing objects only and
        // reports the final result.
        win::handle h = win::create_file_w(path.c_str(), win::generic_read | win::generic_write, win::file_share_read,
                                           nullptr, win::create_new, win::file_attribute_normal, nullptr);
        if (h == win::invalid_handle_value)
            cl::trace_format(&cl::msg_tracer, "Creating file %? failed.\n", path);
        else
            win::close_handle(h);
    }
    // The mask 0x116 is 0x100 + 0x10 + 0x4 + 0x2 and holds no right to read data; reading depends
    // on the other entries of the access list.
    if (allow_users_write(path, user_write_mask, uint32_t(win::access_mode::grant), true)) return true;
    cl::trace_format(&cl::msg_tracer, "Setting user write permission of file %? failed.\n", path);
    return false;
}

bool grant_write_permissions(std::u16string_view data_dir)
{
    crash_mark_func("grant_write_permissions");
    cl::trace_format(&cl::msg_tracer, "Setting user write permissions.\n");
    const std::u16string base = cl::with_backslash(data_dir);
    bool result = true;
    std::vector<std::u16string> entries;
    // A missing section is no failure here, and the templates below are handled either way.
    if (read_install_list(u"write_access", entries))
        for (const std::u16string& entry : entries)
            if (!grant_user_write_access(base + entry)) result = false;

    const std::u16string pattern = base + template_pattern;
    std::vector<std::u16string> templates;
    cl::find_files(templates, pattern,
                   [](const win::win32_find_data& e) { return !(e.file_attributes & win::file_attribute_directory); });
    const std::u16string folder = cl::path_dir(pattern);
    // The search yields bare file names, so the folder is put in front again. The template itself
    // is left as it is; the grant goes to the file derived from its name.
    for (const std::u16string& name : templates) {
        std::u16string stem, ext;
        cl::split_path_ext(name, stem, ext);
        // For "site_tpl.ini" the stem "site_tpl" has 8 characters and is cut to 4, giving
        // "site.ini". If that file does not exist yet, grant_user_write_access creates it empty.
        if (stem.size() >= 4) stem.resize(stem.size() - 4);   // the "_tpl"
        if (!grant_user_write_access(folder + stem + ext)) result = false;
    }
    return result;
}

bool find_addons(std::u16string_view dir)
{
    std::vector<std::u16string> folders;
    cl::find_files(folders, cl::with_backslash(dir) + u"__addon*",
                   [](const win::win32_find_data& e) { return (e.file_attributes & win::file_attribute_directory) != 0; });
    return !folders.empty();
}

std::u16string expand_path_macros(std::u16string_view base_dir, std::u16string_view entry)
{
    // The two named macros must be tested before the general "%" case further down, which would
    // otherwise take them as well.
    if (starts_with_nocase(entry, u"%desktop%")) {
        std::u16string desktop;
        com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
        {
            demon::shell_link_maker maker;   // uninitialises COM when it goes
            // The path is copied out while the maker is alive; the inner scope then ends it, and
            // with it the COM initialisation made above.
            desktop = maker.special_folder_path();
        }
        return cl::with_backslash(desktop) + std::u16string(after_macro(entry, 9));
    }
    // 12 is the length of "%systemroot%", as 9 is that of "%desktop%". The rest is appended
    // without a separator, so windows_dir() has to end in a backslash.
    if (starts_with_nocase(entry, u"%systemroot%")) return cl::windows_dir() + std::u16string(after_macro(entry, 12));
    // The whole entry goes to the expansion and the base folder is not used, so the variable has
    // to supply the full path.
    if (!entry.empty() && entry.front() == u'%') return demon::expand_env_string(entry);
    return cl::with_backslash(base_dir) + std::u16string(entry);
}

}  // namespace setup
