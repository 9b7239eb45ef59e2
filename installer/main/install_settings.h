// install_settings.h: what makes one setup package differ from another, read
// from install.ini beside setup.exe: product names, program files, language
// files, wizard pictures and pages, and the switches of the install.
#pragma once

#include <cstdint>
#include <string>

namespace setup {

struct install_settings {
    install_settings();

    std::u16string program_dir;        // setup.exe's folder, with a trailing backslash
    uint32_t version = 1310;           // major * 100 + minor
    std::u16string internal_version;   // "13.10"
    std::u16string display_version;    // version.ini [version] version2, else the internal one
    int32_t log_size_limit = 409600;

    std::u16string product, logfile, oldlogfile, mlfile, mlpattern, licensefile, instdir, daemon, readme, help_url,
        info_url, update_url, wizard_watermark, wizard_header_bitmap, progress_animation, prodini_file,
        prodini_langsection, prodini_langkey, advertise, program_group, pg_name, setup_icon_file, registry_product,
        webname, daemon_wnd_class, info_filename, alternate_homedir_regkey;

    std::u16string install_mutex_name;   // product + "_install_mutex"
    std::u16string cancel_event_name;    // product + "_installer_user_cancel_event"
    std::u16string language_list_file = u"fileauth.txt";

    bool skip_inst_welcome = false, skip_inst_license = false, skip_inst_directory = false,
         skip_inst_ts_algorithm = false, skip_inst_tcp = false, skip_inst_hangup = false, skip_inst_finish = false,
         skip_inst_vista = false, skip_inst_features = false, skip_inst_all_pages = false,
         skip_uninst_welcome = false, skip_uninst_hangup = false, skip_uninst_confirm_delete = false,
         skip_uninst_finish = false, skip_uninst_all_pages = false, skip_restore_point = true,
         skip_uninstall_webpage = false, ignore_daemon_error = false, allow_silent = false,
         create_desktop_link = false, create_desktop_settings_link = false, create_program_group = true,
         create_program_group_link = false, report_installation_status = false, send_metadata_default = false,
         metadata_checkbox = false, install_webview = true, autostart_daemon = true;
};

// The process's settings.
install_settings& settings();

// Reads the section of install.ini in setup's own folder, which becomes the
// current folder. A missing mandatory value shows its box and ends the
// process at once.
void read_install_ini(install_settings& s, std::u16string_view section);
// The same for a package in the given folder (tests, and setup's own
// folder once known).
void read_install_ini_in(install_settings& s, std::u16string_view section, std::u16string_view program_dir);
// [Installer], then the section of the language: the id, its primary
// language (id AND 1023), that plus 1024, the first one present.
void read_install_ini_for_language(install_settings& s, uint16_t language);
void read_install_ini_for_language_in(install_settings& s, uint16_t language, std::u16string_view program_dir);

// The installer's own build and its version text major.minor.build.
inline constexpr uint32_t full_build = 3004;
inline constexpr char16_t full_version[] = u"13.10.3004";

// Names install.ini and the registry share.
inline constexpr char16_t installer_section[] = u"Installer";
inline constexpr char16_t install_ini_name[] = u"install.ini";
inline constexpr char16_t uninstall_key[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

}  // namespace setup
