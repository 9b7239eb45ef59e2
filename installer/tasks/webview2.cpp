// webview2.cpp: the WebView2 runtime's presence in the registry and its
// installation through the downloaded bootstrapper, which is removed again
// after its run.
#include "installer/tasks/webview2.h"

#include "common/errtext/error_text.h"
#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/edit.h"
#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "demon/system/process_helpers.h"
#include "installer/tasks/file_utils.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

// Looks for the WebView2 runtime in the registry and, on request, downloads its bootstrapper to a
// temporary file, runs it and deletes it. install_webview2 returns early when the download fails
// or the file cannot be opened, and in both cases the callback is not called. The host is read
// from the shared object of webview2_service at each call, so a change must be made before it.
constexpr char16_t runtime_client_key[] =
    u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr char16_t link_path[] = u"/fwlink/p/?LinkId=2124703";
// The bootstrapper is a few MiB; room for it with a wide margin.
constexpr uint32_t max_bootstrapper_bytes = 64 * 1024 * 1024;

void trace(const std::string& line) { cl::trace_write(&cl::msg_tracer, line); }

}  // namespace

webview2_config& webview2_service()
{
    static webview2_config config;
    return config;
}

bool webview2_installed()
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, runtime_client_key, win::hkey_local_machine, win::key_read)) return false;
    std::u16string version;
    return cl::winreg_query_string(key, u"pv", version) && !version.empty();
}

std::u16string webview2_command_line(std::u16string path)
{
    // Quoting comes before the switches are added, so that they stay outside the quotes: C:\My
    // Temp\a.exe becomes "C:\My Temp\a.exe" /silent /install.
    cl::quote_if_needed_w(path, u" ");
    return path + u" /silent /install";
}

bool install_webview2(std::function<void()> callback)
{
    cl::http_request request;
    request.max_response = max_bootstrapper_bytes;
    request.execute(u"https://" + webview2_service().link_host + link_path);
    // Traced before the status test, so that a failed download leaves its log as well.
    cl::trace_write_w(&cl::msg_tracer, request.log);
    if (request.status != 200) {
        trace(cl::format("Cannot download Evergreen WebView2 runtime: server returned %d (%#x)\n", request.status,
                         request.status));
        return false;
    }
    const std::u16string path = temp_file_name(temp_dir(), u"MicrosoftEdgeWebview2Setup", u".exe");
    cl::file_hnd file;
    if (!file.open(path, cl::open_binary | cl::open_write | cl::open_create | cl::open_truncate, cl::share_read)) {
        trace(cl::format("Error opening %? for writing: %?\n", cl::to_utf8(path),
                         cl::to_utf8(cl::system_error_text(win::get_last_error()))));
        return false;
    }
    file.write(request.response.data(), int64_t(request.response.size()));
    // Windows does not start a program whose file is still open for writing, so the file is closed
    // before the run.
    file.close();
    // Called directly on this thread; it must hold a function, since calling an empty
    // std::function throws.
    callback();
    const std::u16string command_line = webview2_command_line(path);
    trace("Executing WebView2 bootstrapper.\n");
    const bool started = demon::run_process(command_line, u"", true, true);
    if (!started)
        trace(cl::format("Error executing %?\n", cl::to_utf8(path)));
    else
        trace("Done.\n");
    win::delete_file_w(path.c_str());
    // The registry decides which line is traced, while the return value tells whether the
    // bootstrapper was started; the two can differ.
    trace(webview2_installed() ? "WebView2 runtime installation successful.\n"
                               : "WebView2 runtime installation failed.\n");
    return started;
}

}  // namespace setup
