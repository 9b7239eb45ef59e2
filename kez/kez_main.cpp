// kez_main.cpp: the entry point and its option words. The console tool is
// the one mode built so far; the others call velkond, which comes later.
#include "kez/kez_main.h"

#include <string_view>

#include "common/drvcall/text_command.h"
#include "common/file/folders.h"
#include "common/format/tformat.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/sysinfo/os_info.h"
#include "kez/console_tool.h"

namespace kez {

namespace {

constexpr std::u16string_view device_name = u"KORVALUNE$D";
constexpr std::u16string_view product = u"korvalune";

bool is_word(const std::u16string& word, std::u16string_view option)
{
    return cl::wcsnicmp_len(word.data(), word.size(), option.data(), option.size()) == 0;
}

struct mode_word {
    std::u16string_view word;
    kez_mode mode;
};
constexpr mode_word mode_words[] = {
    {u"-service", kez_mode::service},
    {u"-win32", kez_mode::console_service},
    {u"-tcpview", kez_mode::tcpview},
    {u"-calib", kez_mode::calib},
    {u"-calibfile", kez_mode::calibfile},
    {u"-install_driver", kez_mode::install_driver},
    {u"-uninstall_driver", kez_mode::uninstall_driver},
};

}  // namespace

kez_options parse_kez_options(const std::vector<std::u16string>& words, std::u16string velkond_path)
{
    kez_options o;
    o.velkond_path = std::move(velkond_path);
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
            if (i + 1 < words.size()) {
                o.velkond_path = words[++i];
                cl::trim_w(o.velkond_path);
            }
        } else {
            o.arguments.push_back(w);
        }
    }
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
    const kez_options options = parse_kez_options(words, install_dir + u"velkond.dll");

    if (options.mode == kez_mode::console_tool)
        return console_tool(device_name, cl::text_command_ioctl, nullptr);
    // The service, calibration and driver-installation modes call velkond,
    // which this build does not have yet.
    cl::trace_write(&cl::error_tracer, "kez: this mode needs velkond, which is not available in this build yet.\n");
    return 1;
}

}  // namespace kez
