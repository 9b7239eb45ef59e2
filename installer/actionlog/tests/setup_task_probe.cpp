// setup_task_probe.cpp: runs one of setup's tasks as setup.exe would, from a
// folder of the machine root beside install.ini and its language file:
// "uninstall_entry <folder>" prints the action log's records, "rollback
// <key>" undoes a saved log with self-delete allowed and prints its trace,
// "-delete ..." is the remote-delete copy, "wait" runs until it is ended.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/lang/ml.h"
#include "common/text/convert.h"
#include "common/trace/string_trace.h"
#include "installer/actionlog/program_group.h"
#include "installer/actionlog/rollback.h"
#include "installer/tasks/existing_install.h"
#include "platform/win32/process/process.h"
#include "installer/main/install_settings.h"

int main(int argc, char** argv)
{
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "wait") {
        for (;;) ::pause();
    }
    if (what == "-delete") {
        // The remote-delete copy, as setup's start-up runs it.
        const bool ok = setup::remote_self_delete(setup::skip_program_name(win::get_command_line_w()));
        win::exit_process(ok ? 0 : uint32_t(-1));
    }
    if (what == "rollback" && argc == 3) {
        std::string trace;
        cl::string_trace sink(&trace);
        cl::tracer_add(&cl::msg_tracer, &sink);
        demon::action_log log;
        setup::action_log_load_and_rollback(log, cl::to_wide(cl::cp_utf8, argv[2]), true, false);
        cl::tracer_remove(&cl::msg_tracer, &sink);
        std::fputs(trace.c_str(), stdout);
        return 0;
    }
    if (argc != 3 || what != "uninstall_entry") return 2;
    setup::install_settings& s = setup::settings();
    setup::read_install_ini(s, setup::installer_section);
    cl::ml.load_file(s.program_dir + s.mlfile, {0x409}, nullptr, false);
    demon::action_log log;
    setup::add_uninstall_software(log, cl::to_wide(cl::cp_utf8, argv[2]));
    for (const demon::action_record& r : log.records) {
        std::printf("%u", r.kind);
        for (const std::u16string& a : r.args) std::printf(" %s", cl::to_multibyte(cl::cp_utf8, a).c_str());
        std::printf("\n");
    }
    return 0;
}
