// main.cpp: the host's entry into kez: the command line and words in UTF-16
// as the home platform gives them, the trace set up as kez sets it at load,
// the machine root checked for reading (kez never makes one), then wmain.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/format/tformat.h"
#include "common/text/utf8.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "kez/command_line.h"
#include "kez/kez_main.h"
#include "kez/root_note.h"
#include "kez/version.h"
#include "platform/machine/registry.h"
#include "platform/machine/root.h"

namespace {

// The load-time trace settings of kez: "-" before the milliseconds of each
// line, and the service banner at the start of the run.
void trace_load()
{
    cl::file_trace_ms_format = "-%03?";
    cl::trace_defaults_load();
    cl::trace_write(&cl::file_only_tracer,
                    "srv: ------ Korvalune (x64) service v" + kez::product_version_text() + " starting ------\n");
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<std::u16string> words;
    for (int i = 0; i < argc; ++i)
        words.push_back(cl::from_utf8(argv[i]));
    kez::set_process_command_line(kez::join_command_line(words));
    std::vector<char16_t*> wide_argv;
    for (auto& w : words)
        wide_argv.push_back(w.data());
    wide_argv.push_back(nullptr);

    // The usage needs no machine: it is printed before the root is looked for.
    if (kez::asks_for_usage(std::vector<std::u16string>(words.begin() + std::min<size_t>(1, words.size()),
                                                         words.end()))) {
        std::fputs(kez::usage_text, stdout);
        return 0;
    }
    trace_load();
    int exit_code = 1;
    // A root that holds no machine is a wrong or unset KORVALUNE_ROOT, not a
    // machine to make: kez leaves it as it is and says where it looked. The
    // console tool keeps its answer for a driver it cannot reach.
    const std::filesystem::path root = machine::root_path();
    if (!machine::root_holds_machine(root)) {
        std::vector<std::u16string> rest(words.begin() + std::min<size_t>(1, words.size()), words.end());
        if (kez::parse_kez_options(rest, {}).mode == kez::kez_mode::console_tool)
            cl::trace_format(&cl::error_tracer, "Unable to open device '%?'.\n", kez::device_name);
        cl::trace_write(&cl::error_tracer, kez::root_note(root));
        cl::trace_defaults_unload();
        return 1;
    }
    // Everything kez knows of the machine (its version, the install folder)
    // is in the root's registry: without it the check of the operating
    // system would fail for a reason it does not name.
    if (!machine::registry())
        cl::trace_write(&cl::error_tracer, "kez: cannot read the machine root " + machine::root_path().string() + "\n");
    else
        exit_code = kez::wmain(argc, wide_argv.data());
    cl::trace_defaults_unload();
    return exit_code;
}
