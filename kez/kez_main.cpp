// kez_main.cpp: the entry point, its option words and the modes: the
// console tool, and those that call velkond's exports.
#include "kez/kez_main.h"

#include <string_view>

#include "common/dll/dll_cache.h"
#include "common/drvcall/driver_result.h"
#include "common/drvcall/text_command.h"
#include "common/file/folders.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/sysinfo/os_info.h"
#include "kez/console_tool.h"
#include "kez/service.h"
#include "platform/com/com.h"

namespace kez {

namespace {

// Parses the command line into one kez_options record and runs the single mode it selects. wmain
// checks the operating system, finds the install and program-data folders, parses the words,
// stores the service paths and then switches on the mode. The velkond tools and the driver
// installation bind one export by name through cl::dll_func and cast it to the signature written
// at the call, so each cast has to match what velkond exports. The service modes take no
// parameters and read the stored paths instead.
constexpr std::u16string_view product = u"korvalune";

// Both lengths go into the comparison, so a word that merely begins with an option is no match:
// "-calibfile" is not taken for "-calib".
bool is_word(const std::u16string& word, std::u16string_view option)
{
    return cl::wcsnicmp_len(word.data(), word.size(), option.data(), option.size()) == 0;
}

struct mode_word {
    std::u16string_view word;
    kez_mode mode;
};
// The order of the rows decides nothing, since each word equals at most one of them. Precedence
// between modes comes from the values of kez_mode.
constexpr mode_word mode_words[] = {
    {u"-service", kez_mode::service},
    {u"-win32", kez_mode::console_service},
    {u"-tcpview", kez_mode::tcpview},
    {u"-calib", kez_mode::calib},
    {u"-calibfile", kez_mode::calibfile},
    {u"-install_driver", kez_mode::install_driver},
    {u"-uninstall_driver", kez_mode::uninstall_driver},
};

// The connection table and the two calibrations: velkond prints what they
// do; without velkond the path is named and the exit code is 0.
int run_velkond_tool(const kez_options& o)
{
    // The last branch stands for calibfile: wmain calls this function for three modes only, and a
    // fourth one sent here would silently run calibrate_file.
    const char* export_name = o.mode == kez_mode::tcpview ? "dump_connections"
                            : o.mode == kez_mode::calib   ? "calibrate_burst"
                                                          : "calibrate_file";
    cl::dll_func f(o.velkond_path, export_name);
    if (!f) {
        cl::trace_format(&cl::msg_tracer, "Unable to load %?\n", o.velkond_path);
        return 0;
    }
    if (o.mode == kez_mode::tcpview) {
        f.as<void()>()();
        return 0;
    }
    // The array borrows the strings of o.arguments, which stay unchanged until the export has
    // returned. With no words the export gets count 0 and a null list.
    std::vector<const char16_t*> words;
    for (const std::u16string& a : o.arguments)
        words.push_back(a.c_str());
    const uint32_t count = uint32_t(words.size());
    const char16_t* const* list = words.empty() ? nullptr : words.data();
    if (o.mode == kez_mode::calib) {
        f.as<void(uint32_t, const char16_t* const*)>()(count, list);
        return 0;
    }
    // Only calibrate_file decides the exit code, as a byte from 0 to 255; the other two tools end
    // with 0 whatever they did.
    return f.as<uint8_t(uint32_t, const char16_t* const*)>()(count, list);
}

// Driver installation and removal through velkond. The exit code is the
// install's result (0 done, 2 done with a restart pending, others failed)
// and 1 when it could not run; a failure says why on standard error, with
// the trace that holds the install's own lines.
int run_driver_install(const kez_options& o, const std::u16string& install_dir, const std::u16string& program_data)
{
    const bool install = o.mode == kez_mode::install_driver;
    const char* option = install ? "-install_driver" : "-uninstall_driver";
    // The install changes the machine's drivers, services and registry: a
    // user without the rights would fail on the first of them, so it is
    // told before anything is touched.
    if (!is_user_admin()) {
        cl::trace_format(&cl::error_tracer, "You need admin rights for %? mode: nothing was changed\n", option);
        return 1;
    }
    cl::dll_func f(o.velkond_path, install ? "install_driver_ex" : "uninstall_driver_ex");
    if (!f) {
        cl::trace_format(&cl::msg_tracer,
                         install ? "unable to load install func from %?\n" : "unable to load uninstall func from %?\n",
                         o.velkond_path);
        return 1;
    }
    const std::u16string log = program_data + u"trace.txt";
    // The network configuration steps of the install need COM on this thread.
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    // The result is kept in a variable so that COM is closed on this thread before anything is
    // reported. The two exports differ in their parameters: the removal takes no install folder,
    // only the log path and caller_value.
    uint32_t code;
    if (install)
        code = f.as<uint32_t(const char16_t*, const char16_t*, uint64_t)>()(install_dir.c_str(), log.c_str(),
                                                                                   caller_value);
    else
        code = f.as<uint32_t(const char16_t*, uint64_t)>()(log.c_str(), caller_value);
    com::co_uninitialize();
    cl::trace_format(&cl::msg_tracer,
                     install ? "Driver installation finished with code %u\n" : "Driver uninstallation finished with code %u\n",
                     code);
    if (!cl::driver_result_ok(code))
        cl::trace_format(&cl::error_tracer, "kez: %?: %?; the steps are in %?\n", option, cl::driver_result_text(code),
                         log);
    return int(code);
}

}  // namespace

// Nothing ties this text to the parser: a new option word needs its row in mode_words, or its
// branch in parse_kez_options, and its line here.
const char usage_text[] =
    "usage: kez [-hex] [-time] [-ever] COMMAND...   send a command to the driver and print its answer\n"
    "                                  (-hex: the answer as a hex dump; -time: with its duration;\n"
    "                                  -ever: again and again until stopped)\n"
    "       kez -bincons | -binpnop      the driver's connection table, the binary hello request\n"
    "       kez -service                 run as the service KorvaluneS (the service manager starts it)\n"
    "       kez -win32                   run the service core in this console (admin rights)\n"
    "       kez -tcpview                 list the machine's connections with their programs\n"
    "       kez -calib [WORD...]         the line's burst calibration\n"
    "       kez -calibfile [WORD...]     the calibration from a file\n"
    "       kez -install_driver          install the driver, its network filter and the service (admin rights)\n"
    "       kez -uninstall_driver        remove them again (admin rights)\n"
    "       -dllpath PATH                the velkond library to use (default: velkond.dll in the install folder)\n"
    "       -mordat                      with -service or -win32: velkond's set_mordat before the start\n"
    "\"kez help\" lists the driver's commands (with a port open, every handler's); \"kez N help\" those of port N.\n"
    "The driver runs in nthost on the machine root of KORVALUNE_ROOT (scripts/run starts it).\n";

// The word must stand alone and match exactly, case included. "kez -h" prints the usage, while
// "kez -h x" goes on to the parser, which keeps both words as arguments.
bool asks_for_usage(const std::vector<std::u16string>& words)
{
    return words.size() == 1 &&
           (words[0] == u"--help" || words[0] == u"-?" || words[0] == u"/?" || words[0] == u"-h");
}

kez_options parse_kez_options(const std::vector<std::u16string>& words, std::u16string velkond_path)
{
    kez_options o;
    o.velkond_path = std::move(velkond_path);
    // One flag per selectable mode, indexed by its enum value. The size is the value of
    // console_tool, so that enumerator has to stay last; a mode placed after it would index past
    // the array.
    bool selected[size_t(kez_mode::console_tool)] = {};
    for (size_t i = 0; i < words.size(); ++i) {
        const std::u16string& w = words[i];
        bool taken = false;
        for (const mode_word& m : mode_words) {
            if (is_word(w, m.word)) {
                selected[size_t(m.mode)] = true;
                taken = true;
                break;
            }
        }
        if (taken)
            continue;
        if (is_word(w, u"-mordat")) {
            o.mordat = true;
        } else if (is_word(w, u"-dllpath")) {
            // The next word is taken as the path whatever it looks like: "-dllpath -service" sets
            // the path to "-service" and selects no mode. As the last word, "-dllpath" changes
            // nothing and the default path stays.
            if (i + 1 < words.size()) {
                o.velkond_path = words[++i];
                cl::trim_w(o.velkond_path);
            }
        } else {
            // Words unknown here, such as "-hex", are kept without complaint. The two calibrations
            // receive them from this list; wmain does not pass it to console_tool.
            o.arguments.push_back(w);
        }
    }
    // The lowest enum value wins, not the first word typed. For "-calib -service" the flags 3 and
    // 0 are set, and the scan stops at 0, so service mode runs.
    for (size_t m = 0; m < size_t(kez_mode::console_tool); ++m) {
        if (selected[m]) {
            o.mode = kez_mode(m);
            break;
        }
    }
    return o;
}

int wmain(int argc, char16_t** argv)
{
    // The bound is inclusive: a version of 600 is refused and 601 goes on. This comes before any
    // mode is chosen, so it holds for the console tool as well.
    if (cl::os_record().version <= 600) {
        cl::trace_write(&cl::msg_tracer, "Operating system not supported.");
        return 1;
    }
    std::u16string install_dir;
    cl::get_install_dir(product, install_dir);
    const std::u16string program_data = cl::program_data_dir(product);

    std::vector<std::u16string> words;
    for (int i = 1; i < argc; ++i)
        words.emplace_back(argv[i]);
    // The file name is appended without a separator, so install_dir has to end with one. The same
    // holds for program_data, to which the log and service file names are added.
    const kez_options options = parse_kez_options(words, install_dir + u"velkond.dll");

    // This has to precede the switch: start_service and the global.ini set-up read the stored
    // paths, and service_main, entered through the dispatcher, has no other way to get them.
    set_service_paths({options.velkond_path, program_data, options.mordat});
    switch (options.mode) {
    case kez_mode::service:
        return run_service_mode();
    case kez_mode::console_service:
        return run_console_service_mode();
    case kez_mode::tcpview:
    case kez_mode::calib:
    case kez_mode::calibfile:
        return run_velkond_tool(options);
    case kez_mode::install_driver:
    case kez_mode::uninstall_driver:
        return run_driver_install(options, install_dir, program_data);
    case kez_mode::console_tool:
        break;
    }
    // Reached only through the console_tool case, as the others return from the switch.
    return console_tool(device_name, cl::text_command_ioctl, nullptr);
}

}  // namespace kez
