// folders.cpp: known folders, the product's folders and registry key, user
// profiles' application-data folders and folder chains.
#include "common/file/folders.h"

#if !KORVALUNE_KERNEL
#include "common/file/files.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/strutil/path.h"
#include "platform/win32/file/file.h"

namespace cl {
namespace {

// Finds folders and the product's registry values, and creates missing folder chains. Product
// folders are a known folder plus a fixed part and a sub-path, created on the way out. The profile
// listing derives other users' folders from where the current user's lies inside its profile. The
// registry writer and reader work on the same key path, so both must keep the same prefix and
// value name.
bool is_directory(const std::u16string& path)
{
    uint32_t a = win::get_file_attributes_w(path.c_str());
    return a != win::invalid_file_attributes && (a & win::file_attribute_directory);
}

bool same_path(std::u16string_view a, std::u16string_view b)
{
    return wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

}  // namespace

std::u16string module_dir()
{
    char16_t path[win::max_path + 1] = {};
    uint32_t n = win::get_module_file_name_w(nullptr, path, win::max_path + 1);
    // A path that does not fit returns the full buffer size, 261 for a max_path of 260, so
    // anything above max_path is a cut path and is refused.
    if (n == 0 || n > win::max_path) return std::u16string();
    std::u16string dir(path, n);
    path_remove_last(dir);
    return dir;
}

std::u16string known_folder_path(const win::known_folder_id& id)
{
    std::u16string path;
    if (win::sh_get_known_folder_path(id, 0, nullptr, path) != win::s_ok) return std::u16string();
    return path + u"\\";
}

std::u16string brand_folder_path(const win::known_folder_id& id, std::u16string_view sub_path)
{
    std::u16string path = known_folder_path(id);
    // Without this stop the product part would be resolved against the current directory.
    if (path.empty()) return path;
    path += u"Tumo\\";
    path += sub_path;
    // The outcome is not looked at, so the returned path does not prove that the folder exists.
    create_directories(path);
    return with_backslash(path);
}

std::u16string program_data_dir(std::u16string_view sub_path)
{
    return brand_folder_path(win::folderid_program_data, sub_path);
}

std::vector<std::u16string> all_local_appdata_dirs()
{
    std::vector<std::u16string> out;
    std::u16string local = without_backslash(known_folder_path(win::folderid_local_app_data));
    if (!local.empty()) out.push_back(local + u"\\");
    std::u16string profile = without_backslash(known_folder_path(win::folderid_profile));
    // A local folder outside the profile says nothing about where other users keep theirs, so only
    // the current user's is returned.
    if (profile.empty() || !starts_with_w(local, profile)) return out;
    // With profile C:\Users\one and local C:\Users\one\AppData\Local, inside is \AppData\Local,
    // and a neighbour folder two gives C:\Users\two\AppData\Local\. The parent has to end in a
    // backslash, since names are added to it directly.
    std::u16string inside = local.substr(profile.size());   // typically \AppData\Local
    std::u16string parent = path_dir(profile);
    std::vector<std::u16string> names;
    find_files(names, parent + u"*", [](const win::win32_find_data& d) {
        if (!(d.file_attributes & win::file_attribute_directory) || (d.file_attributes & win::file_attribute_hidden))
            return false;
        std::u16string_view n = d.file_name;
        for (std::u16string_view skip : {u"Public", u"Default", u"DefaultUser", u"All Users"})
            if (same_path(n, skip)) return false;
        return true;
    });
    for (const std::u16string& name : names) {
        std::u16string folder = parent + name;
        // The current user is already first in the list. The others are added without a check that
        // the inner folder exists.
        if (!same_path(folder, profile)) out.push_back(folder + inside + u"\\");
    }
    return out;
}

bool create_directories(std::u16string_view path)
{
    // Skips the drive, which cannot be created: for C:\a\b the walk starts at 3.
    size_t root = 0;
    if (path.size() >= 2 && path[0] == u'\\' && path[1] == u'\\') root = 2;
    else if (path.size() >= 2 && path[1] == u':') root = 2;
    if (root < path.size() && path[root] == u'\\') ++root;
    // The part that exists already.
    size_t known = root;
    while (known < path.size()) {
        size_t next = path.find(u'\\', known);
        size_t end = next == std::u16string_view::npos ? path.size() : next;
        if (end == known || !is_directory(std::u16string(path.substr(0, end)))) break;
        known = next == std::u16string_view::npos ? path.size() : next + 1;
    }
    // The rest, one folder after the other.
    while (known < path.size()) {
        size_t next = path.find(u'\\', known);
        size_t end = next == std::u16string_view::npos ? path.size() : next;
        if (end > known && !win::create_directory_w(std::u16string(path.substr(0, end)).c_str(), nullptr))
            return false;
        known = next == std::u16string_view::npos ? path.size() : next + 1;
    }
    return true;
}

std::u16string brand_reg_path(std::u16string_view sub_key)
{
    return u"Software\\Tumo\\" + std::u16string(sub_key);
}

bool get_install_dir(std::u16string_view product, std::u16string& out)
{
    winreg_key key;
    if (!winreg_open(key, brand_reg_path(product).c_str(), win::hkey_local_machine, win::key_read)) return false;
    std::u16string dir;
    if (!winreg_query_string(key, u"install_dir", dir) || dir.empty()) return false;
    out = with_backslash(dir);
    return true;
}

bool reg_write_brand_value(std::u16string_view product, std::u16string_view extra_key, const char16_t* name,
                           std::u16string_view text)
{
    std::u16string data(text);
    // Registry sizes are in bytes and include the closing zero: C:\X takes (4 + 1) * 2 = 10.
    uint32_t size = uint32_t((data.size() + 1) * 2);
    if (!extra_key.empty()) {
        winreg_key extra;
        // The extra key is named from the root, without the product prefix, and its failure does
        // not change the result.
        if (winreg_create(extra, std::u16string(extra_key).c_str(), win::hkey_local_machine,
                          win::reg_option_non_volatile, win::key_write))
            winreg_set_value(extra, name, data.c_str(), size, win::reg_sz);
    }
    winreg_key brand, key;
    // The order matters: the product key is opened relative to brand.hkey, which must be open by
    // then and allow sub-keys.
    if (!winreg_create(brand, u"Software\\Tumo\\", win::hkey_local_machine, win::reg_option_non_volatile,
                       win::key_write | win::key_create_sub_key) ||
        !winreg_create(key, std::u16string(product).c_str(), brand.hkey, win::reg_option_non_volatile,
                       win::key_write))
        return false;
    winreg_set_value(key, name, data.c_str(), size, win::reg_sz);
    return true;
}

bool reg_write_install_dir(std::u16string_view product, std::u16string_view extra_key, std::u16string_view dir)
{
    return reg_write_brand_value(product, extra_key, u"install_dir", dir);
}

}  // namespace cl
#endif
