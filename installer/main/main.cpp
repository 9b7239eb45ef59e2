// main.cpp: the host's entry into setup: the trace as a program sets it up,
// the narrow command line after the program name, and setup's exit code in
// full 32 bits.
#include <string>

#include "common/text/convert.h"
#include "common/trace/default_traces.h"
#include "installer/main/setup_start.h"
#include "installer/tasks/existing_install.h"
#include "platform/win32/process/process.h"

int main()
{
    cl::trace_defaults_load();
    const std::string line = cl::to_multibyte(cl::cp_acp, std::u16string(setup::skip_program_name(win::get_command_line_w())));
    const int code = setup::setup_main(line.c_str());
    win::exit_process(uint32_t(code));
}
