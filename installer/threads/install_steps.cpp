// install_steps.cpp: the install thread's stages that install, each change
// recorded in the action log: the folders and program files, the settings
// files, the WebView2 runtime, links and the program group, the registry
// values, the driver, the tray program, the saved log and the end.
#include "installer/threads/install_thread.h"

#include <vector>

#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/edit.h"
#include "common/strutil/path.h"
#include "common/sysinfo/os_info.h"
#include "demon/system/process_helpers.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/recorded_ops.h"
#include "installer/main/command_line.h"
#include "installer/system/sibling_products.h"
#include "installer/system/tcp_settings.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/driver_calls.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/status_report.h"
#include "installer/tasks/webview2.h"
#include "installer/threads/install_run.h"
#include "platform/gui/prop_sheet.h"
#include "platform/win32/file/file.h"

namespace setup {

namespace {

// Carries out the installing half of the install thread, from an empty action log to the thread's
// exit code. install_product runs the steps in a fixed order, and they share one install_run: its
// log collects what an undo must revert, its pd is set by the first directory step and used by the
// later ones, and its progress string goes out with the status report. Steps that can end the
// installation return a stage_result, the others trace their errors and go on. The log is saved
// once the last change has been recorded in it, just before finish.
constexpr char16_t product_web_site[] = u"https://www.korvalune.invalid/";
constexpr char16_t run_key[] = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
// An update from a version older than 8.03 build 2017 (version × 10000 +
// build) drops the settings that version's successors no longer read.
constexpr uint64_t first_kept_settings = 8032017;

std::u16string lang(const char* key) { return cl::ml.get(key); }

std::vector<std::u16string> install_list(std::u16string_view section)
{
    std::vector<std::u16string> lines;
    read_install_list(section, lines);
    return lines;
}

// An add-on run still passes through the steps, with their marks and bar positions, but skips the
// program files, the settings files, the links in the program group, most registry values and the
// driver. The desktop links, the group folder, the language setting, the start of the tray program
// and the saved log do not depend on this test.
bool addon_only(const install_run& run) { return run.data.addon_mode == addons_only; }

bool is_directory(const std::u16string& path)
{
    // The error value has all bits set, the directory bit among them, so it must be excluded
    // first; a missing path would otherwise pass as a directory.
    const uint32_t a = win::get_file_attributes_w(path.c_str());
    return a != win::invalid_file_attributes && (a & win::file_attribute_directory);
}

void ask_on_delete(install_run& run)
{
    run.stage("ipp-setup_installer");
    // Starts from an empty log, so this step must stay the first: entries recorded earlier would
    // be lost, and neither the undo nor the uninstaller would know of them.
    run.log = action_log{};
    run.trace("Setup files with deletion confirmation on uninstall.\n");
    // A line that begins with % is taken as a path with environment variables and expanded; any
    // other line is relative to the installation directory, so a.ini becomes inst\a.ini.
    for (const std::u16string& line : install_list(u"ask_on_delete"))
        action_log_add_ask_on_delete(run.log, line.starts_with(u'%') ? demon::expand_env_string(line)
                                                                     : run.in_inst(line));
}

stage_result create_install_dir(install_run& run)
{
    run.stage("ipp-create_inst_dir");
    run.trace("Creating installation directory.\n");
    run.bar(25);
    run.task("task_copy");
    // The first change that is recorded. When it fails, ending_r reports the error kept in the
    // log, undoes what was recorded and gives the exit code.
    if (!action_log_create_directory(run.log, run.data.install_dir)) {
        run.stage("ipp-create_inst_dir_failed");
        return run.ending_r(status_create_inst_dir);
    }
    // Set here for the rest of the run. The later steps append names to it directly and rely on
    // its trailing backslash, so none of them may run before this line.
    run.pd = cl::program_data_dir(run.s.registry_product);
    return std::nullopt;
}

stage_result copy_program_files(install_run& run)
{
    run.stage("ipp-copy_files");
    run.trace("Copying files to installation directory.\n");
    if (addon_only(run)) return std::nullopt;
    const std::u16string& inst = run.data.install_dir;
    const cl::os_info& os = cl::os_record();
    struct copy {
        std::u16string from, to;
        bool traced;
    };
    // The order matters: the first entry fills the installation directory, and the entries after
    // it read from its subfolders. The folder for the Windows version, win-6.1 for example, is
    // copied after the general files and over the same directory.
    std::vector<copy> copies = {{run.s.program_dir, inst, false},
                                {run.in_inst(u"ProgramData"), run.pd, false},
                                {run.in_inst(cl::format(u"win-%u.%u", os.major, os.minor)), inst, true}};
    // Windows 10 and later.
    if (os.major * 100 + os.minor > 603) {
        // The test compares major × 100 + minor: 6.3 gives 603 and stays out, 10.0 gives 1000 and
        // comes in.
        copies.push_back({run.in_inst(u"win10"), inst, true});
        copies.push_back({run.in_inst(u"ms-signed"), inst, true});
    }
    for (const copy& c : copies) {
        // The first copy that fails ends the installation with an undo. The backslash is taken off
        // because pd carries one and the installation directory may not.
        if (action_log_copy_dir(run.log, c.from, cl::without_backslash(c.to), u"*", true, c.traced)) continue;
        run.stage("ipp-copy_files_failed");
        return run.ending_r(status_copying_files);
    }
    return std::nullopt;
}

// The settings of an older version, moved into the program-data folder and
// adjusted for this one.
void adjust_settings_files(install_run& run)
{
    run.stage("ipp-dir_and_file_ops");
    const std::u16string global = run.pd + u"global.ini", user = run.pd + u"user.ini";
    // copy_program_files has already brought this folder's contents to the program-data directory,
    // so the copy among the program files is no longer needed.
    delete_dir_tree(run.in_inst(u"ProgramData"));
    const std::u16string product_ini = run.in_inst(u"Korvalune.ini");
    {
        cl::ini_file ini;
        ini.set_file(product_ini, false);
        std::vector<std::u16string> lines;
        // An absent or empty [param] leaves global.ini alone. Otherwise the target's section is
        // deleted before the old lines are set, so the two are not mixed and keys found only in
        // global.ini do not survive.
        if (ini.get_section(u"param", lines, 0) && !lines.empty()) {
            cl::ini_file target;
            target.set_file(global, false);
            target.delete_section(u"param");
            target.set_section(u"param", lines);
            run.trace(cl::format("Moved section [param] from %? to %?.\n", product_ini, global));
        }
    }
    // The old file is kept under another name, through the action log, and then deleted. With it
    // gone, a later update does not move its [param] over newer settings again.
    if (cl::file_exists(product_ini)) {
        action_log_copy_file(run.log, product_ini, run.in_inst(u"Korvalune_old.ini"), true);
        cl::delete_file_force(product_ini);
    }
    {
        // Opened after the block above, because that one writes to the same global.ini. Changes
        // made through these two objects belong before the flush calls at the end.
        cl::cached_ini global_ini, user_ini;
        global_ini.set_file(global, false);
        user_ini.set_file(user, false);
        const wizard_data& data = run.data;
        // Version 803 with build 2016 gives 8032016 and is cleaned; build 2017 gives 8032017 and
        // is not. The product is formed in 64 bits, so a large version number cannot wrap. A new
        // installation skips this.
        if (run.update && uint64_t(data.installed_version) * 10000 + data.installed_build < first_kept_settings) {
            if (user_ini.has_section_fresh(u"slots")) {
                user_ini.delete_section(u"slots");
                run.trace(cl::format("Deleted section [slots] from %?.\n", user));
            }
            if (global_ini.key_exists(u"param", u"l7_detect")) {
                global_ini.delete_key(u"param", u"l7_detect");
                run.trace(cl::format("Deleted key [param]\\l7_detect from %?.\n", global));
            }
        }
        // The password was read only when mordat was to be removed.
        if (data.remove_mordat && data.take_mordat_password)
            global_ini.put_string(u"all", u"server_password", data.mordat_password, false);
        // Done whatever the earlier version was, unlike the deletions above.
        global_ini.delete_keys_with_prefix(u"all", u"meta_dump_");
        global_ini.flush();
        user_ini.flush();
    }
    for (const std::u16string& line : install_list(u"program_data")) {
        const std::u16string from = run.in_inst(line);
        // An entry that names a directory is copied with its contents into a directory of the same
        // name. Any other entry serves as the name pattern for a copy out of the installation
        // directory; an entry with a wildcard also lands there, since it has no attributes of its
        // own.
        if (is_directory(from)) {
            const std::u16string to = run.pd + line;
            action_log_create_directory(run.log, to);
            action_log_copy_dir(run.log, from, to, u"*", true, false);
        } else {
            action_log_copy_dir(run.log, run.data.install_dir, cl::without_backslash(run.pd), line, false, false);
        }
        delete_dir_tree(from);
    }
}

void data_files(install_run& run)
{
    if (!addon_only(run)) adjust_settings_files(run);
    run.stage("ipp-delete_on_uninstall");
    run.trace("Adding 'delete on uninstall' files to installer log.\n");
    for (const std::u16string& line : install_list(u"delete_on_uninstall"))
        action_log_create_file(run.log, expand_path_macros(run.pd, line), true);
    run.stage("ipp-restore_saved_files");
    run.trace("Restoring saved files from update installation.\n");
    // Comes after the new program data has been copied, so that the files kept from the previous
    // installation are the ones that remain.
    restore_saved_files(run.pd, run.saved);
    run.stage("ipp-decrypt_dest_dir");
    run.trace(cl::format("Decrypting all files in directory %?\n", run.data.install_dir));
    // A failure here does not end the installation; it is traced and leaves a marker in the
    // progress string, which the status report carries.
    if (!decrypt_dir_files(run.in_inst(u"*"), true)) {
        run.trace("Error decrypting files.\n");
        run.tag("decrypt2_error-");
    }
    run.stage("ipp-delete_programdata_files");
    delete_programdata_files(run.pd);
    run.stage("ipp-grant_write_permission");
    grant_write_permissions(run.pd);
}

void webview2_runtime(install_run& run)
{
    // The registry is looked at last, when neither the command line nor the settings have ruled
    // the runtime out.
    if (cmdline_flags().no_webview || !run.s.install_webview || webview2_installed()) {
        run.trace("Skipping WebView2 installation.\n");
        return;
    }
    run.trace("Downloading WebView2 bootstrapper.\n");
    run.bar(30);
    run.task("task_webview2_dl");
    // The result is not used: without the runtime the installation goes on, and install_webview2
    // has traced the reason. Capturing run by reference is sound because the callback is called
    // before install_webview2 returns.
    install_webview2([&run] {
        run.bar(32);
        run.task("task_webview2_inst");
    });
}

void links(install_run& run)
{
    run.stage("ipp-create_desktop_link");
    run.trace("Creating desktop link.\n");
    run.bar(35);
    run.task("task_desktop_link");
    const std::u16string daemon = run.in_inst(run.s.daemon), name = lang("product");
    const std::u16string& inst = run.data.install_dir;
    // Both links have the same name: with both switches the settings link stays.
    if (run.s.create_desktop_link) run.log.create_desktop_link(name, daemon, u"", inst, u"", daemon, 0);
    if (run.s.create_desktop_settings_link)
        run.log.create_desktop_link(name, daemon, u"-settings", inst, u"", daemon, 0);

    if (!run.s.create_program_group) return;
    run.stage("ipp-program_group");
    run.bar(40);
    run.task("task_program_group");
    // The outer group is optional. If it is not configured or cannot be created, base stays empty
    // and the product's group is created without a parent.
    std::u16string base;
    if (!run.s.program_group.empty() && action_log_create_program_group(run.log, run.s.program_group, nullptr))
        base = run.s.program_group + u"\\";
    std::u16string group = run.s.pg_name.empty() ? lang("varo_pg_name") : run.s.pg_name;
    // A plain replacement of the first %? and not a format call, so a configured name without the
    // mark is used unchanged. With the product name Korvalune, "%? Tools" becomes "Korvalune
    // Tools".
    if (const size_t at = group.find(u"%?"); at != std::u16string::npos) group.replace(at, 2, name);
    std::u16string folder;
    // Passes back the folder's path, which the link titles are appended to below. An add-on run
    // needs the folder but none of the links, hence the return after it.
    action_log_create_program_group(run.log, base + group, &folder);
    if (addon_only(run)) return;
    const auto link = [&](const std::u16string& title, std::u16string_view target, std::u16string_view arguments,
                          std::u16string_view icon) {
        action_log_create_file_link(run.log, folder + u"\\" + title + u".lnk", arguments, inst, u"", target, icon, 0);
    };
    link(lang("pg_console"), u"%SystemRoot%\\System32\\cmd.exe", u"", u"");
    if (run.s.create_program_group_link) link(lang("pg_start"), daemon, u"", u"");
    // Without a configured icon the text must stay empty: in_inst of an empty name would give the
    // installation directory itself as the icon.
    link(cl::format(lang("pg_uninstall").c_str(), name), run.in_inst(own_exe_name()), u"-uninstall",
         run.s.setup_icon_file.empty() ? std::u16string() : run.in_inst(run.s.setup_icon_file));
    link(lang("pg_www"), product_web_site, u"", u"");
}

void registry_values(install_run& run)
{
    run.stage("ipp-registry");
    run.trace("Setting registry values.\n");
    run.bar(45);
    run.task("task_registry");
    if (addon_only(run)) return;
    const install_settings& s = run.s;
    const std::u16string& inst = run.data.install_dir;
    const std::u16string product_key = product_registry_key(s.registry_product, s.version);
    const std::u16string brand_key = cl::brand_reg_path(s.registry_product);
    const std::u16string service_key = u"SYSTEM\\CurrentControlSet\\Services\\" + s.registry_product;
    save_tcp_settings(run.log);
    action_log_create_reg_key(run.log, product_key);
    // Recorded only, so that the undo deletes them.
    for (const std::u16string* key : {&service_key, &brand_key})
        for (const char16_t* name : {u"install_dir", u"program_data_dir"})
            action_log_create_reg_value(run.log, *key, name, u"", true);
    action_log_create_reg_value(run.log, product_key, u"homedir", inst, false);
    // This call takes no log, which is why the names were entered in the log beforehand. An error
    // is traced and the installation goes on.
    if (!cl::reg_write_brand_value(s.registry_product, s.alternate_homedir_regkey, u"install_dir", inst))
        run.trace("Error saving installation directory in registry.\n");
    if (!cl::reg_write_brand_value(s.registry_product, s.alternate_homedir_regkey, u"program_data_dir", run.pd))
        run.trace("Error saving program data dir in registry.\n");
    add_uninstall_software(run.log, inst);
    // Not covered by the action log, as it is not given one; install_run::abandon takes the
    // registration back by its own call, and not for an update.
    register_tuhta_type();
}

void user_settings(install_run& run)
{
    run.stage("ipp-user_data");
    run.trace("Saving user data settings.\n");
    cl::ini_file ini;
    // Must follow data_files, which can replace the whole [param] section with that of an older
    // version; the choices made in the wizard would be lost if they were written before it.
    ini.set_file(run.pd + u"global.ini", false);
    ini.set_uint(run.s.prodini_langsection, run.s.prodini_langkey, run.data.language, false);
    if (addon_only(run)) return;
    run.stage("ipp-global_ini");
    ini.put_string(u"param", u"send_usage_stats", run.data.usage_stats ? u"1" : u"0", false);
    // When the choice was not offered, the key is left as it is and not set to 0.
    if (run.s.metadata_checkbox)
        ini.put_string(u"param", u"send_usage_metadata", run.data.usage_metadata ? u"1" : u"0", false);
    // An id of 0 stands for none and leaves an existing value in place.
    if (run.data.default_reg_id != 0)
        ini.set_int(u"param", u"reg_id_default", int32_t(run.data.default_reg_id), false);
}

stage_result driver(install_run& run)
{
    if (!addon_only(run)) {
        run.bar(50);
        run.stage("ipp-install_driver");
        run.task("task_driver");
        uint32_t code = 0;
        std::u16string error;
        if (!install_driver(run.data.install_dir, !cmdline_flags().win10, code, error, run.saved_log_key())) {
            // driver_failure returns nothing when the error is to be ignored or the user chooses
            // to go on; without_driver is then set, and the code below still runs.
            if (stage_result ended = run.driver_failure(code, error)) return ended;
        }
        // Also reached after a successful installation, where code 2 means that the driver is in
        // but needs a restart.
        if (needs_restart(code)) run.set_reboot_needed();
        run.stage("ipp-driver_installed");
    }
    run.mailslot_tag();
    run.bar(80);
    return std::nullopt;
}

stage_result start_tray_program(install_run& run)
{
    // Both the product's setting and the choice for this run must ask for the start; otherwise the
    // step counts as done.
    if (!run.s.autostart_daemon || !run.data.start_daemon) return std::nullopt;
    run.stage("ipp-starting_daemon");
    run.task_with_product("task_daemon");
    std::u16string error;
    if (execute_daemon(run.data.install_dir, error)) return std::nullopt;
    // Goes on when such errors are to be ignored. Otherwise the driver installed just before is
    // removed and the recorded changes are undone, so this step must stay behind the driver's.
    return run.daemon_failure(error);
}

void run_and_version_values(install_run& run)
{
    run.stage("ipp-registry2");
    run.trace("Setting daemon and installer registry values.\n");
    run.bar(90);
    run.task("task_registry");
    if (!addon_only(run)) {
        cl::winreg_key key;
        cl::winreg_create(key, run_key, win::hkey_local_machine, win::reg_option_non_volatile, win::key_all_access);
        if (run.s.autostart_daemon) {
            // A logon start of an unquoted path with a blank would try its
            // first word as the program.
            std::u16string command = run.in_inst(run.s.daemon);
            cl::quote_if_needed_w(command, u" ");
            action_log_create_reg_value(run.log, run_key, run.s.product, command, false);
        }
    }
    run.stage("ipp-registry_file_sync");
    if (!addon_only(run)) {
        const std::u16string brand_key = cl::brand_reg_path(run.s.registry_product);
        action_log_create_reg_value(run.log, brand_key, u"version", cl::format(u"%,.2?", run.s.version), false);
        action_log_create_reg_value(run.log, brand_key, u"build", cl::format(u"%?", full_build), false);
        // The value is the driver's own answer, so this has to come after the driver step.
        action_log_create_reg_value(run.log, brand_key, u"oem_name", send_driver_command(u"@oem_name"), false);
    }
    run.stage("ipp-save_action_log");
    // Saved after the last recorded change, because an entry added later would be missing from the
    // stored log that the uninstaller works from. finish records nothing.
    run.save_action_log();
}

uint32_t finish(install_run& run)
{
    run.stage("ipp-disable_tumo_ts");
    run.trace("Disabling tumo traffic shaping.\n");
    if (disable_tumo_traffic_shaping()) {
        // Earlier text, such as a driver error that was passed over, is kept, and the new sentence
        // is joined to it with a blank.
        if (!run.data.result_text.empty()) run.data.result_text += u" ";
        run.data.result_text += lang("finish_tumots_disabled");
    }
    run.stage("ipp-mark");
    run.trace("Marking files as read-only.\n");
    if (!mark_files_read_only(run.in_inst(run.s.language_list_file), u"files"))
        run.trace("Error marking authorized files read-only.\n");
    run.stage("ipp-save_backup");
    run.bar(100);
    run.stage("ipp-progress100");
    run.mailslot_tag();
    if (run.reports_allowed()) report_install_status(status_ok, run.progress, run.metadata_choice());
    run.trace("Installation complete.\n");
    // The last line of a run that went on without the driver says so: a
    // silent run shows no finish page with the error.
    if (run.without_driver) run.trace("The driver is not installed.\n");
    // From here on cancelled() gives false, since it tests for the handle first.
    run.close_cancel_event();
    // Without a TCP settings page and a finish page nothing follows.
    run.press(run.s.skip_inst_tcp && run.s.skip_inst_finish ? gui::psbtn_finish : gui::psbtn_next);
    run.stage("ipp-finished");
    return 0;
}

}  // namespace

uint32_t install_product(install_run& run)
{
    ask_on_delete(run);
    for (stage_result (*step)(install_run&) : {create_install_dir, copy_program_files}) {
        if (stage_result ended = step(run)) return *ended;
        // The page no longer waits for this thread, so it leaves at once: no button is pressed and
        // no undo is run here.
        if (run.given_up()) return install_failed;
    }
    // These steps have no way to end the installation. data_files needs pd from the loop above and
    // must precede user_settings.
    for (void (*step)(install_run&) : {data_files, webview2_runtime, links, registry_values, user_settings}) {
        step(run);
        if (run.given_up()) return install_failed;
    }
    for (stage_result (*step)(install_run&) : {driver, start_tray_program}) {
        if (stage_result ended = step(run)) return *ended;
        if (run.given_up()) return install_failed;
    }
    // Reached after the driver and the tray program have had their chance to fail, so an
    // installation abandoned there leaves no logon start behind. The page is not asked again from
    // here on.
    run_and_version_values(run);
    return finish(run);
}

bool mark_files_read_only(std::u16string_view list_file, std::u16string_view section)
{
    const std::u16string list(list_file);
    // The listed names are relative to the list's own folder: C:\inst\list.ini gives C:\inst\.
    // Without a backslash, npos + 1 is 0 and the prefix is empty.
    const std::u16string dir = list.substr(0, list.find_last_of(u'\\') + 1);
    cl::ini_file ini;
    ini.set_file(list, false);
    std::vector<std::u16string> lines;
    ini.get_section(section, lines, 0);
    bool ok = true;
    for (const std::u16string& line : lines) {
        // Takes the part before the equals sign, so "a.txt=1" names a.txt; a line without one is
        // used whole.
        const std::u16string path = dir + line.substr(0, line.find(u'='));
        const uint32_t a = win::get_file_attributes_w(path.c_str());
        // A listed file that does not exist is skipped and does not make the result false.
        if (a == win::invalid_file_attributes) continue;
        // The read-only bit is added to the present attributes, so the others stay. One failure
        // does not stop the loop but is remembered for the result.
        if (!win::set_file_attributes_w(path.c_str(), a | win::file_attribute_readonly)) ok = false;
    }
    return ok;
}

}  // namespace setup
