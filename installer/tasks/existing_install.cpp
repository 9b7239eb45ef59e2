// existing_install.cpp: the installed product found through the registry,
// its files and the old ini file; setup's own file and small text helpers.
#include "installer/tasks/existing_install.h"

#include <vector>

#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/system/system_helpers.h"
#include "demon/system/text_helpers.h"
#include "demon/system/version_text.h"
#include "driver/control/version_text.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/setup_registry.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/wait.h"

namespace setup {
namespace {

// Locates an existing installation and reads what it says about itself, and offers small helpers
// for setup's own path and for text. The search goes from the registry to an ini file beside
// setup; the version lookup asks for a registered install folder first and falls back to that
// search. The edition and product name come from install.ini files, one in the program-data folder
// and one next to setup's executable. Nothing is cached here, so a repeated question runs the
// whole lookup again, and the registry search can delete values and wait several seconds.
constexpr uint32_t homedir_attempts = 10;
constexpr uint32_t attempt_pause_ms = 1000;
// The edition a partner firm ships; installations record theirs in the
// program-data install.ini.
constexpr char16_t partner_oem[] = u"Partner";

bool is_directory(const std::u16string& path)
{
    // A missing path gives the invalid value, which has all bits set, so the directory bit alone
    // would also accept paths that do not exist.
    const uint32_t a = win::get_file_attributes_w(path.c_str());
    return a != win::invalid_file_attributes && (a & win::file_attribute_directory);
}

std::u16string with_backslash(std::u16string path)
{
    // An empty path would turn into "\", the root of the current drive, so callers test for empty
    // before they come here.
    if (path.empty() || path.back() != u'\\') path += u'\\';
    return path;
}

// The "homedir" of one version key: true with the folder when it names one;
// a value that names none is removed.
bool usable_homedir(const std::u16string& key_path, std::u16string& home)
{
    cl::winreg_key key;
    std::u16string value;
    // Full access is needed because a bad value is deleted through this same key; with read access
    // the deletion below would fail.
    if (!cl::winreg_open(key, key_path.c_str(), win::hkey_local_machine, win::key_all_access) ||
        !cl::winreg_query_string(key, u"homedir", value))
        return false;
    // home is written only on success. The search over the subkeys relies on this, because a later
    // failing candidate must not overwrite the folder already found.
    if (!value.empty() && is_directory(value)) {
        home = with_backslash(value);
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "removing bad homedir '%?' from registry\n", value);
    cl::winreg_delete_value(key, u"homedir");
    return false;
}

std::u16string read_ini(const std::u16string& path, const char16_t* section, const char16_t* key)
{
    cl::cached_ini ini;
    ini.set_file(path, false);
    std::u16string value;
    ini.get_string_default(value, section, key, u"");
    return value;
}

std::u16string data_install_ini()
{
    return cl::program_data_dir(settings().registry_product) + u"install.ini";
}

}  // namespace

bool find_homedir(std::u16string_view product, uint32_t requested, std::u16string& home, uint32_t* version)
{
    // Set before any lookup, so a folder found under the requested key or through the ini file is
    // reported with the requested number. Only the subkey search replaces it.
    if (version) *version = requested;
    const std::u16string key = u"Software\\Tumo\\" + std::u16string(product);
    // An attempt that finds nothing while the registry's software branch is unreadable waits one
    // second and starts over, so ten such attempts take about ten seconds.
    for (uint32_t attempt = 0; attempt < homedir_attempts; ++attempt) {
        if (usable_homedir(key + u"\\" + cl::format(u"%,.2?", requested), home)) return true;
        uint32_t best = 0;
        bool found = false;
        cl::winreg_key product_key;
        std::vector<std::u16string> names;
        if (cl::winreg_open(product_key, key.c_str(), win::hkey_local_machine, win::key_read))
            winreg_enum_subkeys(product_key, names);
        for (const std::u16string& name : names) {
            if (!name.empty() && (name[0] < u'0' || name[0] > u'9')) continue;
            const uint32_t number = demon::version_to_int(name, 2, 0);
            // The number is compared first, so folders of older versions are not probed and their
            // values not removed. With subkeys numbered 300, 500 and 400 in that order, 300 and
            // then 500 are taken and 400 is skipped. A number of 0 can't win.
            if (number > best && usable_homedir(key + u"\\" + name, home)) {
                best = number;
                found = true;
            }
        }
        if (found) {
            if (version) *version = best;
            return true;
        }
        // Once the branch can be read, finding no folder is a final answer and more waiting would
        // not change it.
        if (cl::hklm_software_readable()) break;
        win::sleep(attempt_pause_ms);
    }
    const std::u16string old_home = read_ini(exe_dir() + std::u16string(product) + u".ini", u"All", u"HomeDir");
    if (old_home.empty() || !is_directory(old_home)) return false;
    home = with_backslash(old_home);
    return true;
}

void find_installed_version(std::u16string& dir, uint32_t& version, uint32_t& build)
{
    version = 0;
    build = 0;
    const install_settings& s = settings();
    if (cl::get_install_dir(s.registry_product, dir) && !dir.empty()) {
        dir = with_backslash(dir);
        uint32_t major = 0, minor = 0;
        // Versions are packed as major times 100 plus minor, so 8.04 becomes 804. If the
        // executable's version can't be read, the folder is still returned, with version 0.
        if (cl::get_product_version(dir + own_exe_name(), major, minor, &build)) version = major * 100 + minor;
    } else if (!find_homedir(s.registry_product, 0, dir, &version)) {
        // An empty dir is how callers learn that no folder was found, so whatever the first lookup
        // left in it is dropped.
        dir.clear();
    }
    if (!dir.empty())
        cl::trace_format(&cl::msg_tracer, "Found %? v%,.2?.%? in directory %?.\n", s.product, version, build, dir);
    else if (version)
        cl::trace_format(&cl::msg_tracer, "Found %? v%,.2?.%? with unknown home directory.\n", s.product, version,
                         build);
}

std::u16string get_installed_version_ini_version()
{
    crash_mark_func("get_installed_version_ini_version");
    std::u16string dir;
    // Only the registered install folder counts here; the homedir search is not tried.
    if (!cl::get_install_dir(settings().registry_product, dir) || dir.empty()) return {};
    return read_ini(with_backslash(dir) + u"version.ini", u"version", u"version2");
}

std::u16string get_installed_install_ini_oem_name()
{
    crash_mark_func("get_installed_install_ini_oem_name");
    return read_ini(data_install_ini(), installer_section, u"oem_name");
}

std::u16string get_update_install_ini_oem_name()
{
    crash_mark_func("get_update_install_ini_oem_name");
    // This reads the ini file that lies beside the running setup, while the installed edition's
    // name is read from the program-data folder.
    return read_ini(exe_dir() + install_ini_name, installer_section, u"oem_name");
}

std::u16string get_installed_oem_product_name()
{
    crash_mark_func("get_installed_oem_product_name");
    std::u16string dir;
    uint32_t version = 0, build = 0;
    find_installed_version(dir, version, build);
    // A folder whose version could not be determined counts as not installed here, even though
    // find_installed_version returned it.
    if (version == 0) return {};
    return read_ini(data_install_ini(), installer_section, u"product");
}

bool installed_oem_is_partner()
{
    const std::u16string oem = get_installed_install_ini_oem_name();
    return cl::wcsnicmp_len(oem.data(), oem.size(), partner_oem, std::char_traits<char16_t>::length(partner_oem)) ==
           0;
}

bool is_partner_oem_install()
{
    return installed_oem_is_partner();
}

std::u16string own_exe_name()
{
    // exe_dir cuts the path at the same 260 characters, so the folder and the name always join up
    // to the same path.
    const std::u16string path = cl::own_module_path().substr(0, 260);
    const size_t at = path.find_last_of(u"\\:");
    return at == std::u16string::npos ? path : path.substr(at + 1);
}

std::u16string exe_dir()
{
    const std::u16string path = cl::own_module_path().substr(0, 260);
    // A colon also separates, so "C:setup.exe" splits into "C:" and "setup.exe".
    const size_t at = path.find_last_of(u"\\:");
    return at == std::u16string::npos ? std::u16string() : path.substr(0, at + 1);
}

const char16_t* skip_program_name(const char16_t* command_line)
{
    return demon::skip_program_name(command_line);
}

bool same_drive(std::u16string_view a, std::u16string_view b)
{
    if (a.empty() || b.empty()) return false;
    // A network path such as "\\server\share" has a backslash as its second character and so
    // matches no drive. A lone letter is accepted, so "c" and "C:\temp" are on the same drive.
    if ((a.size() > 1 && a[1] != u':') || (b.size() > 1 && b[1] != u':')) return false;
    auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    return upper(a[0]) == upper(b[0]);
}

std::u16string product_web_url()
{
    // The minor number is padded to two digits, so minor 5 is written as "05".
    return cl::format(u"?ver=%u.%02u.%u", product_version_major, product_version_minor, product_version_build);
}

// Meant to be called repeatedly: "v12, 7" gives 12 and leaves ", 7", the next call gives 7 and
// leaves nothing, and the third returns false. On false, number keeps its old value.
bool parse_leading_number(std::u16string& text, uint32_t& number)
{
    size_t at = 0;
    while (at < text.size() && (text[at] < u'0' || text[at] > u'9')) ++at;
    if (at == text.size()) {
        text.clear();
        return false;
    }
    uint32_t n = 0;
    for (; at < text.size() && text[at] >= u'0' && text[at] <= u'9'; ++at) n = n * 10 + uint32_t(text[at] - u'0');
    number = n;
    text.erase(0, at);
    return true;
}

}  // namespace setup
