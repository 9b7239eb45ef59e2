// install_settings.cpp: install.ini read into the settings, with the checks
// of the values no package may lack.
#include "installer/main/install_settings.h"

#include <cstdlib>

#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/ini/ini_file.h"
#include "common/strutil/path.h"
#include "common/system/system_helpers.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/path/current_dir.h"

namespace setup {
namespace {

using text_field = std::u16string install_settings::*;
using switch_field = bool install_settings::*;

// The text keys in the order they are read, after version, logfilesize and
// product.
const std::pair<const char16_t*, text_field> text_keys[] = {
    {u"logfile", &install_settings::logfile},
    {u"oldlogfile", &install_settings::oldlogfile},
    {u"mlfile", &install_settings::mlfile},
    {u"mlpattern", &install_settings::mlpattern},
    {u"licensefile", &install_settings::licensefile},
    {u"instdir", &install_settings::instdir},
    {u"daemon", &install_settings::daemon},
    {u"readme", &install_settings::readme},
    {u"help_url", &install_settings::help_url},
    {u"info_url", &install_settings::info_url},
    {u"update_url", &install_settings::update_url},
    {u"wizard_watermark", &install_settings::wizard_watermark},
    {u"wizard_header_bitmap", &install_settings::wizard_header_bitmap},
    {u"progress_animation", &install_settings::progress_animation},
    {u"prodini_file", &install_settings::prodini_file},
    {u"prodini_langsection", &install_settings::prodini_langsection},
    {u"prodini_langkey", &install_settings::prodini_langkey},
    {u"advertise", &install_settings::advertise},
    {u"program_group", &install_settings::program_group},
    {u"pg_name", &install_settings::pg_name},
    {u"setup_icon_file", &install_settings::setup_icon_file},
    {u"registry_product", &install_settings::registry_product},
    {u"webname", &install_settings::webname},
    {u"daemon_wnd_class", &install_settings::daemon_wnd_class},
    {u"info_filename", &install_settings::info_filename},
    {u"alternate_homedir_regkey", &install_settings::alternate_homedir_regkey},
};

// Each row ties a key to its member, and read_install_ini_in walks the table. A new switch needs a
// member with its default in install_settings and a row here; without the row the key is not read
// and the default stands.
const std::pair<const char16_t*, switch_field> switch_keys[] = {
    {u"skip_inst_welcome", &install_settings::skip_inst_welcome},
    {u"skip_inst_license", &install_settings::skip_inst_license},
    {u"skip_inst_directory", &install_settings::skip_inst_directory},
    {u"skip_inst_ts_algorithm", &install_settings::skip_inst_ts_algorithm},
    {u"skip_inst_tcp", &install_settings::skip_inst_tcp},
    {u"skip_inst_hangup", &install_settings::skip_inst_hangup},
    {u"skip_inst_finish", &install_settings::skip_inst_finish},
    {u"skip_inst_vista", &install_settings::skip_inst_vista},
    {u"skip_inst_features", &install_settings::skip_inst_features},
    {u"skip_inst_all_pages", &install_settings::skip_inst_all_pages},
    {u"skip_uninst_welcome", &install_settings::skip_uninst_welcome},
    {u"skip_uninst_hangup", &install_settings::skip_uninst_hangup},
    {u"skip_uninst_confirm_delete", &install_settings::skip_uninst_confirm_delete},
    {u"skip_uninst_finish", &install_settings::skip_uninst_finish},
    {u"skip_uninst_all_pages", &install_settings::skip_uninst_all_pages},
    {u"skip_restore_point", &install_settings::skip_restore_point},
    {u"skip_uninstall_webpage", &install_settings::skip_uninstall_webpage},
    {u"ignore_daemon_error", &install_settings::ignore_daemon_error},
    {u"allow_silent", &install_settings::allow_silent},
    {u"create_desktop_link", &install_settings::create_desktop_link},
    {u"create_desktop_settings_link", &install_settings::create_desktop_settings_link},
    {u"create_program_group", &install_settings::create_program_group},
    {u"create_program_group_link", &install_settings::create_program_group_link},
    {u"report_installation_status", &install_settings::report_installation_status},
    {u"send_metadata_default", &install_settings::send_metadata_default},
    {u"metadata_checkbox", &install_settings::metadata_checkbox},
    {u"install_webview", &install_settings::install_webview},
    {u"autostart_daemon", &install_settings::autostart_daemon},
};

// The values no package may lack, in the order they are checked, with the
// name each box gives.
const std::pair<text_field, const char16_t*> mandatory[] = {
    {&install_settings::registry_product, u"registry_product"},
    {&install_settings::webname, u"webname"},
    {&install_settings::product, u"product"},
    {&install_settings::logfile, u"log_file_name"},
    {&install_settings::oldlogfile, u"oldlog_file_name"},
    {&install_settings::instdir, u"instdir"},
    {&install_settings::daemon_wnd_class, u"daemon_wnd_class"},
    {&install_settings::info_filename, u"info_filename"},
};

// Does not return when the value is empty, so code after a call may rely on the value being there.
// With several values missing, only the first one checked gets a box.
void require(const std::u16string& value, const char16_t* name)
{
    if (!value.empty()) return;
    const std::u16string text = u"Missing '" + std::u16string(name) + u"'";
    win::message_box_w(nullptr, text.c_str(), u"Missing entry in install.ini", win::mb_ok);
    std::abort();   // no package can be installed without it
}

// Strips blanks and tabs at both ends. For "  ab " first is 2 and the last other character is at
// 3, so 3 - 2 + 1 = 2 characters are kept. Text of blanks alone gives an empty string, and past
// that test the second search is sure to find something.
std::u16string trimmed(const std::u16string& text)
{
    const size_t first = text.find_first_not_of(u" \t");
    if (first == std::u16string::npos) return {};
    return text.substr(first, text.find_last_not_of(u" \t") - first + 1);
}

// The file name is appended directly, so program_dir must end with a backslash here.
bool has_section(std::u16string_view program_dir, const std::u16string& section)
{
    cl::ini_file ini;
    ini.set_file(std::u16string(program_dir) + install_ini_name, false);
    return ini.has_section(section);
}

}  // namespace

// Gives both version texts a value before any file is read, from the default version: 1310 becomes
// "13.10".
install_settings::install_settings()
{
    internal_version = cl::format(u"%,.2?", version);
    display_version = internal_version;
}

// Created at the first call and shared by reference, so a later read of install.ini is seen by
// every holder of the reference.
install_settings& settings()
{
    static install_settings s;
    return s;
}

// The path of the running module without its last part. Whether a backslash is left at the end
// does not matter, as read_install_ini_in adds a missing one.
std::u16string setup_dir()
{
    std::u16string dir = cl::own_module_path();
    cl::path_remove_last(dir);
    return dir;
}

void read_install_ini(install_settings& s, std::u16string_view section)
{
    read_install_ini_in(s, section, setup_dir());
}

// Lays one section over what s already holds, which lets a language section follow [Installer] and
// change just a few keys. The derived texts are rebuilt on each call, so they fit the values read
// last.
void read_install_ini_in(install_settings& s, std::u16string_view section, std::u16string_view program_dir)
{
    s.program_dir = std::u16string(program_dir);
    // Other code appends file names straight to this folder and counts on the backslash. An empty
    // folder stays empty, which makes those names relative.
    if (!s.program_dir.empty() && s.program_dir.back() != u'\\') s.program_dir += u'\\';
    // This changes the current folder of the whole process, not just of this read.
    win::set_current_directory_w(s.program_dir.c_str());
    cl::ini_file ini;
    ini.set_file(s.program_dir + install_ini_name, false);
    std::u16string value;
    // The text is read just to learn whether the key exists. A section without it keeps the
    // version read earlier and does not fall back to 1310.
    if (ini.read_string(section, u"version", value)) s.version = uint32_t(ini.get_int(section, u"version", 1310));
    s.internal_version = cl::format(u"%,.2?", s.version);
    // Reset before version.ini is asked, so that without a version2 entry the text is the internal
    // version of this read and not one left from the read before.
    s.display_version = s.internal_version;
    // The current value serves as the default, so a missing key changes nothing.
    s.log_size_limit = ini.get_int(section, u"logfilesize", s.log_size_limit);
    ini.read_string(section, u"product", s.product);
    for (const auto& [key, field] : text_keys) ini.read_string(section, key, s.*field);
    // Of the text fields, just this one and the icon file are trimmed here.
    s.pg_name = trimmed(s.pg_name);
    s.setup_icon_file = trimmed(s.setup_icon_file);
    // The member's present state is the default for a missing key. Any number other than 0
    // switches it on.
    for (const auto& [key, field] : switch_keys) s.*field = ini.get_int(section, key, s.*field ? 1 : 0) != 0;

    // Checked on every read. Since [Installer] is read before a language section, it must hold all
    // of these itself; a value given only for a language comes too late.
    for (const auto& [field, name] : mandatory) require(s.*field, name);
    // Built after product is known to be present. A language section with its own product also
    // changes both names, so they are final only after the last read.
    s.install_mutex_name = s.product + u"_install_mutex";
    s.cancel_event_name = s.product + u"_installer_user_cancel_event";
    // Not in the table above, and therefore the last value to be checked.
    require(s.alternate_homedir_regkey, u"alternate_homedir_regkey");

    cl::cached_ini version_ini;
    version_ini.set_file(s.program_dir + u"version.ini", false);
    // Without version2 in [version] the default is used, which is the internal version set above.
    version_ini.get_string_default(s.display_version, u"version", u"version2", s.display_version.c_str());
}

void read_install_ini_for_language(install_settings& s, uint16_t language)
{
    read_install_ini_for_language_in(s, language, setup_dir());
}

// The general section comes first as the base, then at most one language section over it. With no
// matching section the [Installer] values stand.
void read_install_ini_for_language_in(install_settings& s, uint16_t language, std::u16string_view program_dir)
{
    read_install_ini_in(s, installer_section, program_dir);
    // From the exact language to the more general ones. For 3079 the low ten bits are 7, so the
    // sections tried are 3079, 7 and 1031; for 1031 they are 1031, 7 and 1031 again.
    for (uint32_t id : {uint32_t(language), uint32_t(language & 1023), uint32_t(language & 1023) + 1024}) {
        const std::u16string section = cl::format(u"%u", id);
        // Uses s.program_dir, which has its closing backslash from the read above; the parameter
        // may lack it.
        if (has_section(s.program_dir, section)) {
            read_install_ini_in(s, section, program_dir);
            // Stops at the first section found, so a more general one cannot overwrite the exact
            // one.
            return;
        }
    }
}

}  // namespace setup
