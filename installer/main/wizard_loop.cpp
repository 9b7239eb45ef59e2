// wizard_loop.cpp: the preparation of a wizard run, one pass per language
// the user chooses, and what follows the wizard.
#include "installer/main/wizard_loop.h"

#include <string>

#include "common/dll/dll_cache.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/ini_file.h"
#include "common/shell/shell_open.h"
#include "common/trace/tracer.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/main/setup_start.h"
#include "installer/system/sibling_products.h"
#include "installer/system/tcp_settings.h"
#include "installer/tasks/close_programs.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/restore_point.h"
#include "installer/tasks/system_texts.h"
#include "installer/threads/install_thread.h"
#include "installer/threads/uninstall_thread.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/option_pages.h"
#include "installer/wizard/uninstall_wizard.h"
#include "installer/wizard/virtual_wifi_pages.h"
#include "platform/gui/dialog.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/image_decode.h"
#include "platform/gui/shell_icons.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"
#include "platform/win32/process/process.h"

namespace setup {

namespace {

// Runs a wizard from its preparation to the restart or web page that may follow it. wizard() first
// collects what does not depend on the language: the licence, the proposed folder, an installed
// version, restore points and pictures. A loop then reads the stored choices, builds a sheet and
// runs it, or calls the work directly when the pages are skipped, and repeats while the user
// changes the language. One wizard_data carries the user's choices through all passes, while each
// pass has its own sheet. The last part acts on the result, ends the work threads and clears the
// pointer kept for crash dumps.
constexpr char16_t param_section[] = u"param";
// The maker's web site, opened after an uninstallation.
constexpr char16_t maker_site[] = u"https://www.tumo.invalid/";

// Removes all backslashes at the end, so callers can add their own: "C:\Korvalune\\" becomes
// "C:\Korvalune", but a bare "C:\" becomes "C:".
std::u16string without_trailing_backslash(std::u16string path)
{
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
}

bool file_exists(const std::u16string& path)
{
    const uint32_t a = win::get_file_attributes_w(path.c_str());
    // A folder of that name does not count as a file.
    return a != win::invalid_file_attributes && !(a & win::file_attribute_directory);
}

// The folder proposed for the installation: the registered or found home
// folder, else Program Files (or the Windows folder) and instdir.
std::u16string proposed_install_dir()
{
    const install_settings& s = settings();
    std::u16string dir;
    if (!is_partner_oem_install()) {
        // find_homedir is asked only if no registered folder is found. A partner installation
        // skips both and gets the default below.
        if (cl::get_install_dir(s.registry_product, dir) || find_homedir(s.registry_product, 0, dir))
            return without_trailing_backslash(dir);
    }
    crash_mark_stage("wizard-recommend_def_inst_dir");
    const std::u16string windows = cl::windows_dir();
    char16_t program_files[win::max_path] = {};
    // Program Files is taken only if it can be determined and lies on the drive of Windows.
    if (!com::failed(shell::sh_get_folder_path_w(nullptr, shell::csidl_program_files, nullptr, 0, program_files)) &&
        same_drive(program_files, windows))
        return std::u16string(program_files) + u"\\" + s.instdir;
    // No separator is added here, so the Windows folder has to come with its closing backslash.
    return windows + s.instdir;
}

// The stored choices of the product's global.ini for this pass.
void read_stored_choices(wizard_data& data, int type)
{
    install_settings& s = settings();
    cl::ini_file ini;
    ini.set_file(product_global_ini(data.install_dir), false);
    std::u16string value;
    // Tells a missing key from a stored 0: "send_usage_stats=0" gives false, while without the key
    // the caller's current value stays. Any number other than 0 counts as true.
    const auto stored = [&](const char16_t* key, bool current) {
        return ini.get_string_fresh(param_section, key, value) ? ini.get_int(param_section, key, 0) != 0 : current;
    };
    if (type == 1) {
        crash_mark_stage("wizard_loop-type_wiz_uninstall");
        if (!s.skip_inst_features) data.usage_stats = stored(u"send_usage_stats", false);
        cl::trace_format(&cl::msg_tracer, "send_usage_stats=%? set\n", data.usage_stats ? 1 : 0);
        return;
    }
    crash_mark_stage("wizard_loop-type_wiz_install");
    tcp_settings tcp(&cl::msg_tracer);
    tcp.report();
    // A receive window that is already large enough leaves nothing to offer, so the page for it is
    // skipped.
    if (tcp.rwin() >= tcp_wanted_rwin) s.skip_inst_tcp = true;
    s.skip_inst_ts_algorithm = true;
    data.default_reg_id = uint32_t(ini.get_int(param_section, u"reg_id_default", 0));
    // The stored choice counts only if the feature page is shown and the check box is enabled;
    // otherwise the value is false, whatever the file says.
    data.usage_metadata =
        !s.skip_inst_features && s.metadata_checkbox && stored(u"send_usage_metadata", s.send_metadata_default);
    cl::trace_format(&cl::msg_tracer, "send_usage_metadata=%? set\n", data.usage_metadata ? 1 : 0);
    data.usage_stats = !s.skip_inst_features && stored(u"send_usage_stats", s.report_installation_status);
    cl::trace_format(&cl::msg_tracer, "send_usage_stats=%? set\n", data.usage_stats ? 1 : 0);
    // Falls back on the value already in data, so a missing key changes nothing.
    data.finish_link_default = stored(u"finish_link_checkbox_default", data.finish_link_default);
}

// Owns the picture handles for the whole of wizard(). They are loaded once, before the first pass,
// and have to outlive each sheet, which merely borrows them. A picture without a path in the
// settings stays null and is not released.
struct pictures {
    gui::hicon big_icon = nullptr, small_icon = nullptr;
    gui::hbitmap watermark = nullptr, header = nullptr;
    gui::hicon progress[2] = {};

    pictures()
    {
        const install_settings& s = settings();
        if (!s.wizard_watermark.empty())
            watermark = gui::load_image_w(nullptr, s.wizard_watermark.c_str(), gui::image_bitmap, 0, 0,
                                          gui::lr_loadfromfile);
        if (!s.wizard_header_bitmap.empty())
            header = gui::load_image_w(nullptr, s.wizard_header_bitmap.c_str(), gui::image_bitmap, 0, 0,
                                       gui::lr_loadfromfile);
        // Each slot extracts its own copy of the first icon in the file, so the two can be
        // destroyed separately.
        for (gui::hicon& icon : progress)
            if (!s.progress_animation.empty()) gui::extract_icon_ex_w(s.progress_animation, 0, &icon, nullptr, 1);
    }
    ~pictures()
    {
        for (gui::hicon icon : {big_icon, small_icon, progress[0], progress[1]})
            if (icon) gui::destroy_icon(icon);
        for (gui::hbitmap b : {watermark, header})
            if (b) gui::delete_object(b);
    }
    // A copy would release the same handles a second time.
    pictures(const pictures&) = delete;
    pictures& operator=(const pictures&) = delete;
};

// Acts on the first check box alone and keeps its state, which read_stored_choices() takes as the
// default in a later installation. Without check boxes the ini file is left untouched.
void finish_checkboxes(const wizard_data& data)
{
    if (data.finish_checkboxes.empty()) return;
    const bool checked = data.finish_checkboxes.front().checked;
    // A silent run opens no page: nobody is there to read it.
    if (checked && !cmdline_flags().silent) cl::open_url(settings().advertise + product_web_url(), true);
    // The choice is stored in a silent run too; just the page is not opened.
    cl::ini_file ini;
    ini.set_file(product_global_ini(data.install_dir), false);
    ini.set_int(param_section, u"finish_link_checkbox_default", checked ? 1 : 0, false);
}

}  // namespace

// Returns global.ini in the program data folder if that file exists, else the ini file in the
// proposed folder. A separator is added, so proposed_dir should have none at its end:
// "C:\Korvalune" gives "C:\Korvalune\korvalune.ini". The choice is made at each call, so a file
// created during the installation is found by the call that follows it.
std::u16string product_global_ini(const std::u16string& proposed_dir)
{
    const install_settings& s = settings();
    const std::u16string in_data = cl::program_data_dir(s.registry_product) + u"global.ini";
    if (file_exists(in_data)) return in_data;
    return proposed_dir + u"\\" + s.prodini_file;
}

void wizard(cl::ml_language_list& languages, int type, bool no_start)
{
    // The normal entry with the real work procedures; the other overload takes them as a
    // parameter.
    wizard(languages, type, no_start, work_procedures{install_progress_proc, uninstall_progress_proc});
}

// Type 0 installs, 1 uninstalls, 10 starts the virtual wifi wizard, and other values lead to its
// stop wizard. no_start matters for an installation only, where it keeps the daemon from being
// started.
void wizard(cl::ml_language_list& languages, int type, bool no_start, const work_procedures& work)
{
    install_settings& s = settings();
    crash_mark_stage("wizard");
    wizard_data data;
    // A crash dump can reach the data of the running wizard through this pointer to a local
    // variable, so each way out of the function has to call done() first.
    dump_data().wizard_data = &data;
    data.type = type;
    if (type == 0) data.start_daemon = !no_start;
    // Declared outside the loop, because a work thread may still be running after its sheet is
    // gone; both contexts are ended at the bottom.
    progress_context contexts[2];
    const auto done = [&] { dump_data().wizard_data = nullptr; };

    // An installation without its licence text ends here, before anything is shown or changed. The
    // other types need no licence.
    if (type == 0 && !load_license_text(data.license_text)) {
        cl::trace_format(&cl::msg_tracer, "Error loading license %?.\n", s.licensefile);
        done();
        return;
    }
    gui::init_common_controls_ex_t controls;
    controls.classes = gui::icc_win95_classes | gui::icc_userex_classes;
    // A failure is only traced and the wizard is tried all the same.
    if (!gui::init_common_controls_ex(&controls))
        cl::trace_format(&cl::msg_tracer, "Initializing common controls failed.\n");
    // The start wizard needs connection sharing and the list of connections.
    if (type == 10 && !virtual_wifi_start_checks(data)) {
        done();
        return;
    }
    crash_mark_stage("wizard_check_mordat");
    detect_mordat(data.remove_mordat, data.take_mordat_password);
    // Set once, before the loop, so a folder the user has picked survives a change of language.
    data.install_dir = proposed_install_dir();
    if (type == 0) {
        crash_mark_stage("wizard-type_wiz_install");
        find_installed_version(data.existing_dir, data.installed_version, data.installed_build);
        data.installed_found = data.installed_version != 0;
        if (find_addons(s.program_dir)) {
            // Version 1310 or later gives addons_only. An older one, or 0 for none found, gives
            // addons_included, as the product itself has to be installed too.
            data.addon_mode = data.installed_version >= 1310 ? addons_only : addons_included;
            cl::trace_format(&cl::msg_tracer, data.addon_mode == addons_only
                                                  ? "Installation is addon-only installation.\n"
                                                  : "Installation includes addon installation.\n");
        }
    }
    crash_mark_stage("wizard-rp");
    bool restore_points = false;
    // The system is asked only if restore points are wanted; otherwise restore_points stays false,
    // which leads to the same skip flag in the loop.
    if (!s.skip_restore_point) {
        restore_point r;
        restore_point_init(r);
        restore_points = restore_point_available(r);
    }
    pictures images;
    // The distance from the start of the array is the index, so contexts 0 and 1 get icons 0 and
    // 1. The icons still belong to images.
    for (progress_context& c : contexts) c.icon = images.progress[&c - contexts];

    int result = 0;
    bool success = false, reboot = false, after_wizard = true;
    // One pass per language. A pass ends the loop unless the user has chosen another language
    // whose texts can be loaded.
    for (;;) {
        crash_mark_stage("wizard_loop");
        if (type == 0 || type == 1) read_stored_choices(data, type);
        crash_mark_stage("wizard_loop-init");
        if (type == 0 || type == 1) warn_by_window_class(data.warn_classes);
        // These overrides are applied in each pass, because a change of language reads the
        // settings from install.ini again at the end of the previous one.
        if (!restore_points) s.skip_restore_point = true;
        if (cmdline_flags().ignore_daemon_error) s.ignore_daemon_error = true;
        if (cmdline_flags().silent) s.skip_inst_all_pages = s.skip_uninst_all_pages = true;
        // Kept for comparison after the sheet: a page that changes data.language thereby asks for
        // another pass.
        const uint16_t loaded = cl::ml.language_id;
        data.language = loaded;

        bool shown = true;
        {
            // The sheet lives for one pass only. Its block ends before new texts are loaded, so no
            // page built with the old ones is left by then.
            wizard_sheet sheet(u"", images.big_icon, images.small_icon);
            sheet.watermark_bitmap = images.watermark;
            sheet.header_bitmap = images.header;
            // The work reports success and the need for a restart through this pointer, so it has
            // to be set before the work can start.
            data.wizard = &sheet;
            install_page_templates templates;
            cl::proppage_template virtual_wifi_template, confirm_delete_template;
            if (type == 0) {
                crash_mark_stage("wizard_loop-case_wiz_install");
                setup_install_wizard(sheet, data, languages, templates, contexts[0], work.install);
                // Without pages the work is called directly and finishes on this thread before the
                // next line. There is no progress page to fill in the context, so data is set here
                // by hand.
                if (s.skip_inst_all_pages) {
                    contexts[0].data = &data;
                    work.install(&contexts[0]);
                    shown = false;
                }
            } else if (type == 1) {
                crash_mark_stage("wizard_loop-case_wiz_uninstall");
                setup_uninstall_wizard(sheet, data, languages, templates.hang_up, templates.progress, contexts[0],
                                       work.uninstall, confirm_delete_template);
                if (s.skip_uninst_all_pages) {
                    contexts[0].data = &data;
                    work.uninstall(&contexts[0]);
                    shown = false;
                }
            } else if (type == 10) {
                crash_mark_stage("wizard_loop-case_wiz_vw");
                setup_virtual_wifi_wizard(sheet, data, virtual_wifi_template);
            } else {
                crash_mark_stage("wizard_loop-case_wiz_vw_stop");
                setup_virtual_wifi_stop_wizard(sheet, data, virtual_wifi_template);
            }
            if (!shown) {
                // Counts as a finished wizard; whether the work succeeded is told by
                // sheet.success.
                result = 1;
            } else {
                crash_mark_stage("wizard_loop-start_wizard");
                cl::trace_format(&cl::msg_tracer, "Starting wizard.\n");
                // Returns -1 if the sheet could not be shown, 0 if it was canceled and a positive
                // number if it was finished, where 2 and 3 mean that a page asked for a restart.
                result = sheet.run();
                cl::trace_format(&cl::msg_tracer, "Wizard returned %? (%?).\n", result,
                                 result == -1  ? "error starting wizard"
                                 : result == 0 ? "canceled"
                                               : "finished");
            }
            // Copied now, as both are needed after the sheet is destroyed.
            success = sheet.success;
            reboot = sheet.reboot_needed;
            crash_mark_stage("wizard_loop-cleanup");
            // Without a finish page a failed installation would look finished. The result 0 keeps
            // the finish actions and the restart from following.
            if (type == 0 && s.skip_inst_finish && !success) result = 0;
            data.wizard = nullptr;
        }
        // With 0x409 loaded and 0x407 chosen the loop goes on, provided that the list has 0x407.
        // An unchanged or unknown language ends it.
        if (data.language == loaded || !find_language(languages, data.language)) break;
        const uint16_t chosen = data.language;
        if (!load_language_texts(get_language_entry(languages, chosen))) {
            const std::u16string text =
                cl::format(u"Error loading strings from file %? for language %?.\n", s.mlfile, chosen);
            cl::trace_format(&cl::msg_tracer, "%?", text);
            gui::message_box_w(nullptr, text.c_str(), s.product.c_str(), gui::mb_iconerror);
            // The user was only changing the language, so none of the steps that follow a wizard
            // apply. The work threads are still ended below.
            after_wizard = false;
            break;
        }
        // The settings can differ by language, so they are read again before the next sheet is
        // built from them.
        read_install_ini_for_language_in(s, chosen, s.program_dir);
    }
    if (after_wizard) {
        crash_mark_stage("wizard-loop_ended");
        // A restart that the work itself needs comes first: it is made without a question and
        // replaces the finish actions.
        if (!reboot) {
            // The restart was asked for by a page, so the user decides. Whatever the answer, no
            // finish action follows.
            if (result == 2 || result == 3) {
                crash_mark_stage("wizard-reboot_msg_box");
                if (gui::message_box_w(nullptr, cl::ml.get("query_reboot").c_str(), cl::ml.get("product").c_str(),
                                       gui::mb_yesno | gui::mb_iconquestion) == gui::idyes) {
                    crash_mark_stage("wizard-reboot");
                    system_reboot();
                }
            } else if (result == -1) {
                crash_mark_stage("wizard-start_error_msg_box");
                gui::message_box_w(nullptr, u"Error starting wizard.", cl::ml.get("product").c_str(),
                                   gui::mb_iconerror);
            } else if (result > 0 || success) {
                if (type == 0) {
                    crash_mark_stage("wizard-finish_checkboxes");
                    finish_checkboxes(data);
                } else if (type == 1 && !s.skip_uninstall_webpage && !cmdline_flags().silent) {
                    cl::open_url(maker_site, true);
                }
            }
        } else if (result > 0) {
            system_reboot();
        }
        crash_mark_stage("wizard-finished");
    }
    // A work thread that a page gave up may still use the process's static
    // objects: the process then ends without destroying them.
    bool given_up = false;
    // The |= calls end_work_thread for both contexts, even if the first has already given true; a
    // || could skip the second.
    for (progress_context& c : contexts) given_up |= end_work_thread(c);
    // Has to come before data goes out of scope, or a later dump would follow a dangling pointer.
    done();
    if (given_up) {
        // Ending the process this way skips the normal cleanup, so the trace is written out first.
        cl::tracer_flush(&cl::msg_tracer);
        win::terminate_current_process(0);
    }
}

}  // namespace setup
