// main.cpp: the host's entry into the tray program korvalune: its image
// initialisation (trace lists, the library's timers, the OS record with the
// product name read from the registry, the banner), then WinMain with the
// narrow command line after the program name.
#include <string>

#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "common/timer/global_timers.h"
#include "common/trace/default_traces.h"
#include "demon/main/tray_start.h"
#include "demon/system/text_helpers.h"
#include "platform/gui/window_types.h"
#include "platform/win32/process/process.h"

int main()
{
    cl::os_info_registry_off = false;
    cl::trace_defaults_load();
    cl::timer_threads_start(nullptr, nullptr);
    demon::log_startup_banner();
    const std::string line =
        cl::to_multibyte(cl::cp_acp, std::u16string(demon::skip_program_name(win::get_command_line_w())));
    const int code = demon::WinMain(line.c_str(), gui::sw_show);
    cl::timer_threads_stop();
    cl::trace_defaults_unload();
    win::exit_process(uint32_t(code));
}
