// system_texts.cpp: restart, library versions, the DNS cache, error texts
// and the time of the log.
#include "installer/tasks/system_texts.h"

#include <map>

#include "common/dll/dll_cache.h"
#include "common/errtext/error_text.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "demon/system/process_helpers.h"
#include "platform/win32/crash/minidump.h"
#include "platform/win32/module/system_libraries.h"
#include "platform/win32/security/shutdown.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

// Wraps single Windows services that setup's other tasks call; the functions do not depend on one
// another. Two keep something between calls: the library versions already found and the DNS
// function looked up once. The restart enables the shutdown privilege before it asks, since
// Windows refuses the request otherwise, and flushes the trace because the process may soon be
// ended.
bool system_reboot()
{
    demon::set_process_privilege(win::get_current_process(), std::u16string_view(u"SeShutdownPrivilege"), true);
    if (win::exit_windows_ex(win::ewx_reboot, 0)) {
        cl::trace_format(&cl::msg_tracer, "System reboot initiated.\n");
        cl::tracer_flush(&cl::msg_tracer);
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "Failed to initiate system reboot. %?\n",
                     cl::system_error_text(win::get_last_error()));
    return false;
}

uint32_t get_dll_version(const std::string& name)
{
    // Used on the wizard's thread only.
    static std::map<std::string, uint32_t> versions;
    // A stored 0 counts as no answer, so such a library is asked again.
    if (auto it = versions.find(name); it != versions.end() && it->second) return it->second;
    cl::dll_cache& cache = cl::process_dll_cache();
    // Widened byte by byte, which is right for ASCII names only.
    const std::u16string library(name.begin(), name.end());
    if (auto* get = reinterpret_cast<win::dll_get_version_fn*>(
            cl::dll_cache_get_proc(cache, library, "DllGetVersion", true))) {
        win::dllversioninfo info;
        // Version 5.82 is kept as 582.
        if (get(&info) == 0) versions[name] = info.major * 100 + info.minor;
        // The function pointer must not be used after the release, which may unload the library.
        cl::dll_cache_release(cache, library);
    }
    auto it = versions.find(name);
    return it == versions.end() ? 0 : it->second;
}

void flush_dns_cache()
{
    static cl::static_dll_func flush(u"DNSAPI.DLL", "DnsFlushResolverCache");
    if (auto* f = flush.as<win::dns_flush_resolver_cache_fn>()) f();
}

std::u16string last_error_text(uint32_t code, uint32_t kind)
{
    // Taken first because the calls below may change the thread's last error.
    const uint32_t kept = win::get_last_error();
    std::u16string text;
    if (cl::format_system_message(code, 0, text, kind)) {
        while (!text.empty() && (text.back() == u' ' || text.back() == u'\t' || text.back() == u'\r' ||
                                 text.back() == u'\n'))
            text.pop_back();
    }
    // Checked after the trimming, so a text of blanks alone also becomes the number: code 5 gives
    // 0x00000005.
    if (text.empty()) text = cl::format(u"0x%08x", code);
    win::set_last_error(kept);
    return text;
}

std::string local_time_text()
{
    win::systemtime t;
    win::get_local_time(&t);
    return cl::format("%?-%02?-%02? %02?:%02?:%02?.%03?", t.year, t.month, t.day, t.hour, t.minute, t.second,
                      t.milliseconds);
}

}  // namespace setup
