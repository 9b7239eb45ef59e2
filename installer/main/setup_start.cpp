// setup_start.cpp: setup's start-up sequence, its log header and its dump
// callback.
#include "installer/main/setup_start.h"

#include "common/crash/crash_handler.h"
#include "common/crash/report_params.h"
#include "common/crash/update_check.h"
#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/security/admin.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_info.h"
#include "common/sysinfo/os_names.h"
#include "common/text/convert.h"
#include "common/trace/default_traces.h"
#include "demon/system/text_helpers.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/command_line.h"
#include "installer/actionlog/rollback.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/system_texts.h"
#include "platform/com/com.h"
#include "platform/win32/crash/message_box.h"
#include "platform/win32/process/process.h"

namespace setup {
namespace {

// Has the plain function form that mark_for_dump is given as its callback.
void add_range(const void* start, int32_t size)
{
    cl::dump_range_add(start, size);
}

// The size is in bytes and includes the terminating zero: "setup.exe" has 9 characters and gives
// (9 + 1) * 2 = 20. Empty texts are left out.
void add_text(const std::u16string& text)
{
    if (!text.empty()) cl::dump_range_add(text.data(), int32_t((text.size() + 1) * sizeof(char16_t)));
}

// The list is kept by hand: a text added to install_settings is included here only when its
// address is added too.
void add_settings_to_dump(const install_settings& s)
{
    for (const std::u16string* text :
         {&s.program_dir, &s.internal_version, &s.display_version, &s.product, &s.logfile, &s.oldlogfile, &s.mlfile,
          &s.mlpattern, &s.licensefile, &s.instdir, &s.daemon, &s.readme, &s.help_url, &s.info_url, &s.update_url,
          &s.wizard_watermark, &s.wizard_header_bitmap, &s.progress_animation, &s.prodini_file,
          &s.prodini_langsection, &s.prodini_langkey, &s.advertise, &s.program_group, &s.pg_name,
          &s.setup_icon_file, &s.registry_product, &s.webname, &s.daemon_wnd_class, &s.info_filename,
          &s.alternate_homedir_regkey, &s.install_mutex_name, &s.cancel_event_name, &s.language_list_file})
        add_text(*text);
}

// The own file's name must be setup.exe (compared without regard to case).
// The platform would also accept the 8.3 name of a setup.exe beside it;
// this machine has no 8.3 names, so that name is "setup.exe" itself.
bool name_is_setup(std::u16string& own_name)
{
    // Filled in whether or not the name fits, because setup_main shows it in its message.
    own_name = own_exe_name();
    constexpr std::u16string_view expected = u"setup.exe";
    return cl::wcsnicmp_len(own_name.data(), own_name.size(), expected.data(), expected.size()) == 0;
}

}  // namespace

// Static, since the crash callback is given its address and may use it at any time until the
// process ends.
setup_dump_data& dump_data()
{
    static setup_dump_data data;
    return data;
}

// Registered by setup_main as the crash callback. Missing data, settings or file trace are each
// passed over, so the rest can still be added.
void add_setup_data_to_dump(void* data)
{
    if (!data) return;
    auto* d = static_cast<setup_dump_data*>(data);
    if (d->settings) add_settings_to_dump(*d->settings);
    if (cl::file_trace* trace = cl::default_file_trace.get()) trace->mark_for_dump(add_range);
}

std::u16string log_system_info()
{
    cl::os_info os;
    cl::os_info_init(os);
    const cl::cpuid_info& cpu = cl::cpuid_record();
    const std::string short_name = cl::cpu_model_short_name(cpu.vendor_code, cpu.signature());
    const std::string long_name = cl::cpu_model_name(cpu.vendor_code, cpu.signature());
    // Left empty when both names are equal, so the CPU line does not give the same name twice.
    const std::string long_text = long_name != short_name ? " (" + long_name + ")" : "";
    std::u16string text =
        cl::format(u"OS: %s\nOS build is %? (%?)\nCPU: %?, ID %? (%?, %?%?)\nTime now: %?\n", os.description,
                   cl::os_name(os.build), os.build_lab, cpu.brand_text, cl::cpu_signature_text(cpu),
                   cl::cpu_family_model_text(cpu), short_name, long_text, local_time_text());
    for (const auto& [name, value] : cl::system_info_all()) text += value;
    return text;
}

// The narrow line is used to look up options, while the wide one from the system goes to the
// self-delete and the log. Settings, crash handling and log file are set up in that order, each
// building on the one before, and then eval_cmd_line does the actual work.
int setup_main(const char* command_line)
{
    if (!command_line) command_line = "";
    // setup's build of the library reads the product name and build lab.
    cl::os_info_registry_off = false;
    cl::os_info os;
    // Must come after the switch above, which decides whether the registry is read for this
    // record.
    cl::os_info_init(os);
    // Version 6.0 gives 600 and is refused, 6.1 gives 601 and passes. The box has a fixed title
    // because no product name has been read yet.
    if (os.major * 100 + os.minor <= 600) {
        win::message_box_w(nullptr, u"Operating system not supported.", u"Korvalune", win::mb_ok | win::mb_iconerror);
        return 1;
    }
    const char16_t* whole = win::get_command_line_w();
    const std::u16string after_program = skip_program_name(whole);
    // Done before install.ini is read, so this works even where that file is gone; a missing
    // mandatory value would end the process. COM is not started yet either, so there is nothing to
    // undo.
    if (demon::find_cmdline_option(command_line, "-delete")) return remote_self_delete(after_program) ? 0 : -1;

    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded | 0x8 /* COINIT_SPEED_OVER_MEMORY */);
    install_settings& s = settings();
    // Has to precede the crash handler and the log, which take registry_product and the log names
    // from it.
    read_install_ini(s, installer_section);

    // Set before the callback is registered below, so the callback finds the settings from the
    // start.
    dump_data().settings = &s;
    cl::install_crash_handler(s.registry_product, 2);
    cl::report_params_init(s.registry_product, s.registry_product + u"-setup", full_version);
    cl::crash_set_app_info(cl::to_lower_w(s.registry_product), 1310, full_build);
    crash_add_name(u"velkond.dll");
    cl::set_crash_callback(add_setup_data_to_dump, &dump_data());

    // The file names must be set before the first trace line, so that the header goes to the right
    // file. With "-nolog" the lines are still written to the tracer, but no file name is set here.
    if (!demon::find_cmdline_option(command_line, "-nolog")) {
        if (cl::file_trace* trace = cl::default_file_trace.get()) {
            trace->set_file_name(cl::windows_dir() + s.logfile);
            trace->set_old_file(cl::windows_dir() + s.oldlogfile, uint64_t(s.log_size_limit));
        }
    }
    cl::trace_format(&cl::msg_tracer, "%? (x64) v%?.%? installer.\n", s.product, s.display_version, full_build);
    // The two differ when version.ini supplies its own version2 text.
    if (s.internal_version != s.display_version)
        cl::trace_format(&cl::msg_tracer, "Internal version: %?\n", s.internal_version);
    cl::trace_format(&cl::msg_tracer, "Command line: %?\n", std::u16string(whole));
    cl::trace_write_w(&cl::msg_tracer, log_system_info());
    cl::trace_format(&cl::msg_tracer, "Windows directory is \"%?\", system directory is \"%?\".\n", cl::windows_dir(),
                     cl::system_dir());
    cl::trace_write(&cl::msg_tracer, cl::admin_status_text());

    int exit_code = 0;
    std::u16string own_name;
    // With another file name, the command line is not evaluated at all and exit_code stays 0.
    if (!name_is_setup(own_name)) {
        const std::u16string text = u"You must not rename setup.exe!\nName is now '" + own_name + u"'";
        win::message_box_w(nullptr, text.c_str(), s.product.c_str(),
                           win::mb_ok | win::mb_iconerror | 0x2000 /* MB_TASKMODAL */);
    } else {
        exit_code = eval_cmd_line(command_line);
    }
    // Both branches end here, so the COM start above has its matching end on either path.
    com::co_uninitialize();
    return exit_code;
}

}  // namespace setup
