// webview2_bootstrapper.cpp: the runtime bootstrapper that the WebView2
// tests serve for download: it appends its command line to
// C:\bootstrapper_runs.txt and registers the runtime's version "pv".
#include <fstream>
#include <string>

#include "common/registry/winreg_key.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/process/process.h"

int main()
{
    std::string command_line;
    machine::to_utf8(win::get_command_line_w(), command_line);
    std::ofstream(machine::root_path() / "c" / "bootstrapper_runs.txt", std::ios::app) << command_line << '\n';
    const bool registered = cl::winreg_write_string(
        win::hkey_local_machine,
        u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}", u"pv",
        u"120.0.2210.91");
    return registered ? 0 : 1;
}
