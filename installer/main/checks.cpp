// checks.cpp: the checks before the wizard: system folders with the report
// offer, the take-over of user files, the language of an existing
// installation, the Windows version and the install mutex.
#include "installer/main/checks.h"

#include <string>

#include "common/errtext/error_text.h"
#include "common/dll/dll_cache.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/file_utils.h"
#include "installer/tasks/status_report.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// The status sent by check_system_dirs; the folder's own code goes along with it and tells which
// folder was missing.
constexpr int32_t status_initializing_code = 9;

// An empty path stays empty, so an unknown folder does not turn into the root of the current
// drive.
std::u16string with_trailing_backslash(std::u16string path)
{
    if (!path.empty() && path.back() != u'\\') path += u'\\';
    return path;
}

// A language id read as a decimal number; false when the key is missing.
bool read_language_id(const std::u16string& file, uint16_t& id)
{
    // The text is read first just to learn whether the key exists, since the number's default of 0
    // could not tell. When it is missing, id is untouched and the caller can try another file. The
    // number is cut to 16 bits; 1033 gives 0x409.
    const install_settings& s = settings();
    cl::ini_file ini;
    ini.set_file(file, false);
    std::u16string value;
    if (!ini.get_string_fresh(s.prodini_langsection, s.prodini_langkey, value)) return false;
    id = uint16_t(ini.get_int(s.prodini_langsection, s.prodini_langkey, 0));
    return true;
}

// The language text with its "%?" filled by the product's name.
std::u16string with_product(const char* key)
{
    return cl::format(cl::ml.get(key).c_str(), cl::ml.get("product"));
}

}  // namespace

// All six paths are looked up while the table is built, then the first empty one ends the check.
// An empty Temp folder, for example, is reported with status 9 and code 4, if the user agrees.
bool check_system_dirs()
{
    const install_settings& s = settings();
    // The code goes into the report and is not the row's position, as the numbers have gaps.
    // Moving a row changes which folder is reported first, but its code should stay with it.
    struct folder {
        const char* name;
        uint32_t code;
        std::u16string path;
    };
    // In this order: the first empty one is reported.
    const folder folders[] = {
        {"ProgramData", 1, cl::program_data_dir(s.registry_product)},
        {"User", 2, cl::program_data_dir(win::folderid_local_app_data, s.registry_product)},
        {"Temp", 4, temp_dir()},
        {"Windows", 5, cl::windows_dir()},
        {"System", 6, cl::system_dir()},
        {"System Root", 8, system_root_dir()},
    };
    for (const folder& f : folders) {
        if (!f.path.empty()) continue;
        const std::u16string text =
            cl::format(u"Your %? directory cannot be determined.\n\n", f.name) +
            u"Do you wish to send an automated report about this problem to Tumo?";
        // The answer decides only about the report; the check fails either way.
        if (win::message_box_w(nullptr, text.c_str(), s.product.c_str(), win::mb_yesno | win::mb_iconerror) ==
            win::idyes)
            do_report_installation_status(status_initializing_code, f.code,
                                          cl::format(u"Cannot determine %? directory.", f.name), "", -1, true);
        return false;
    }
    return true;
}

// Takes the patterns from section [copy] of the install.ini in setup's own folder, not the
// parent's. A file that cannot be copied is traced and the rest go on, so the caller hears of no
// failure.
void copy_user_files(std::string_view parent_dir)
{
    crash_mark_func("copy_user_files");
    if (parent_dir.empty()) return;
    const install_settings& s = settings();
    const std::u16string source = with_trailing_backslash(cl::to_wide(cl::cp_acp, std::string(parent_dir)));
    const std::u16string destination = with_trailing_backslash(s.program_dir);
    cl::ini_file ini;
    ini.set_file(s.program_dir + install_ini_name, false);
    std::vector<std::u16string> patterns;
    ini.get_section(u"copy", patterns, cl::ini_other_lines);
    // The pattern is a copy because its trailing blanks and tabs are cut off in place. A line with
    // nothing left is skipped, as it would search for the bare folder name.
    for (std::u16string pattern : patterns) {
        while (!pattern.empty() && (pattern.back() == u' ' || pattern.back() == u'\t')) pattern.pop_back();
        if (pattern.empty()) continue;
        win::win32_find_data found;
        // A line may hold wildcards: "*.ini" with parent D:\Old searches D:\Old\*.ini. No match
        // gives the invalid handle, which must not reach the close below.
        win::handle search = win::find_first_file_w((source + pattern).c_str(), &found);
        if (search == win::invalid_handle_value) continue;
        do {
            // In this do-while loop, continue still runs the condition, so the search moves on to
            // the next file.
            if (found.file_attributes & win::file_attribute_directory) continue;
            const std::u16string from = source + found.file_name, to = destination + found.file_name;
            // The last argument makes the copy fail when the target exists. A file already in
            // setup's folder therefore stays as it is and leaves a trace line.
            if (!win::copy_file_w(from.c_str(), to.c_str(), true))
                cl::trace_format(&cl::msg_tracer, "Cannot copy file %? to %?: %?\n", from, to,
                                 cl::system_error_text(win::get_last_error()));
        } while (win::find_next_file_w(search, &found));
        win::find_close(search);
    }
}

// A registered installation takes precedence: its global.ini is asked first, then the user's
// user_data.ini. If neither has the key, the search still ends there.
void get_existing_lang_id(uint16_t& id)
{
    crash_mark_func("get_existing_lang_id");
    const install_settings& s = settings();
    std::u16string dir;
    // The folder found here serves just as a sign that the product is installed; the language is
    // read from the data folders.
    if (cl::get_install_dir(s.registry_product, dir)) {
        if (!read_language_id(cl::program_data_dir(s.registry_product) + u"global.ini", id))
            read_language_id(cl::program_data_dir(win::folderid_local_app_data, s.registry_product) +
                                 u"user_data.ini",
                             id);
        return;
    }
    // Without a registered folder, a home directory found by find_homedir is used, with the file
    // name that the settings give.
    if (find_homedir(s.registry_product, 0, dir)) read_language_id(with_trailing_backslash(dir) + s.prodini_file, id);
}

bool check_os()
{
    crash_mark_func("check_os");
    const cl::os_info& os = cl::os_record();
    // The limit is Windows version 6.1, which is Windows 7.
    if (os.at_least_601) return true;
    cl::trace_format(&cl::msg_tracer, "Operating system not supported.\n");
    // The placeholders are filled in order, so a translated text has to name the system first and
    // the product second.
    const std::u16string text =
        cl::format(cl::ml.get("err_os_minxp").c_str(), os.description, cl::ml.get("product"));
    win::message_box_w(nullptr, text.c_str(), cl::ml.get("product").c_str(), win::mb_ok | win::mb_iconerror);
    return false;
}

// Creating and taking the mutex are separate steps: creation also succeeds when another setup has
// already made it, and the wait then shows who holds it.
bool install_mutex_ok()
{
    crash_mark_func("install_mutex_ok");
    // Once taken it stays held, its handle never closed, until the process ends.
    const win::handle mutex = win::create_mutex_w(nullptr, false, settings().install_mutex_name.c_str());
    if (!mutex) {
        // No other setup holds it: its name, made from install.ini's product,
        // cannot be a mutex's (too long). Said, as the end would be silent.
        const std::u16string text = cl::format(u"The install mutex, named after install.ini's product, cannot be created: %?\n",
                                               cl::system_error_text(win::get_last_error()));
        cl::trace_format(&cl::msg_tracer, "%?", text);
        win::message_box_w(nullptr, text.c_str(), settings().product.c_str(), win::mb_ok | win::mb_iconerror);
        return false;
    }
    // A timeout of 0 asks without waiting, so a second setup does not hang until the first one
    // ends.
    if (win::wait_for_single_object(mutex, 0) == win::wait_object_0) return true;
    // The other setup's window is found by its title alone, first as the install wizard, then as
    // the uninstall wizard. The titles come from the language texts, so these must be loaded
    // before, and a wizard running in another language may not be found. The result is false with
    // or without a window.
    gui::hwnd other = gui::find_window_w(nullptr, with_product("install_wizard_name").c_str());
    if (!other) other = gui::find_window_w(nullptr, with_product("uninstall_wizard_name").c_str());
    if (other) gui::set_foreground_window(other);
    return false;
}

}  // namespace setup
