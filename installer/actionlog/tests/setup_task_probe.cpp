// setup_task_probe.cpp: runs one of setup's tasks as setup.exe would, from a
// folder of the machine root beside install.ini and its language file, and
// prints the action log's records: "uninstall_entry <folder>".
#include <cstdio>
#include <string>

#include "common/lang/ml.h"
#include "common/text/convert.h"
#include "installer/actionlog/program_group.h"
#include "installer/main/install_settings.h"

int main(int argc, char** argv)
{
    if (argc != 3 || std::string(argv[1]) != "uninstall_entry") return 2;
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
