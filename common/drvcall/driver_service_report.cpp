// driver_service_report.cpp: what the registry and the service control
// manager say about a service, as the driver-open failures trace it.
#include "common/drvcall/driver_service_report.h"

#if !KORVALUNE_KERNEL
#include "common/digest/md5.h"
#include "common/file/file_hnd.h"
#include "common/file/file_os.h"
#include "common/format/format.h"
#include "common/text/utf8.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/service/service.h"
#include "platform/win32/sync/win_error.h"

namespace cl {

namespace {

// Gathers what can explain a driver that does not open and returns it as text: the service's
// registry values, then its file on disk, then its state. driver_service_report takes the steps in
// that order and writes a failed one into the text instead of stopping, so the status line from
// trace_service_status ends every report. The file is looked for only when the registry gave an
// ImagePath.
bool query_dword(win::hkey key, const char16_t* name, uint32_t& out)
{
    // size goes in as the room in out, so a longer value fails. The type test keeps a short value
    // of another kind from being read as a number.
    uint32_t type = 0, size = 4;
    return win::reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&out), &size) == 0 &&
           type == win::reg_dword;
}

bool query_string(win::hkey key, const char16_t* name, std::u16string& out)
{
    return win::reg_query_text(key, name, out);
}

std::string start_type_name(uint32_t start)
{
    static const char* const names[] = {"boot", "system", "automatic", "manual", "disabled"};
    return start < 5 ? names[start] : std::to_string(start);
}

}  // namespace

std::string service_state_name(uint32_t state)
{
    static const char* const names[] = {"stopped",          "start pending", "stop pending", "running",
                                        "continue pending", "pause pending", "paused"};
    // States count from 1, so 4 takes names[3], "running"; 0 and 8 fall through to the unknown
    // text.
    if (state >= 1 && state <= 7)
        return names[state - 1];
    return cl::format("Unknown status (%?)", state);
}

std::string trace_service_status(std::u16string_view name)
{
    win::service_status st;
    bool ok = false;
    // ok stays false when any of the three steps fails, so they share one failure text; each
    // handle is closed only if it was opened.
    if (win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access)) {
        if (win::sc_handle s = win::open_service_w(manager, std::u16string(name).c_str(), win::service_all_access)) {
            ok = win::query_service_status(s, &st);
            win::close_service_handle(s);
        }
        win::close_service_handle(manager);
    }
    if (!ok)
        return cl::format("%?: service: status query failed", name);
    return cl::format("%? service: status %?, win32 exit code %?", name, service_state_name(st.current_state),
                      st.win32_exit_code);
}

std::string driver_service_report(std::u16string_view name)
{
    const std::u16string path = u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(name);
    std::string text = cl::format("registry '%?':", path);
    win::hkey key = nullptr;
    const int32_t error = win::reg_open_key_ex_w(win::hkey_local_machine, path.c_str(), 0, win::key_read, &key);
    if (error != 0) {
        text += cl::format(" open error %?\n", error);
    } else {
        uint32_t v = 0;
        std::u16string image;
        if (query_dword(key, u"dont_load", v))
            text += cl::format(" dont_load=%?,", v);
        const bool has_image = query_string(key, u"ImagePath", image);
        if (has_image)
            text += cl::format(" ImagePath='%?',", image);
        if (query_dword(key, u"Start", v))
            text += " Start=" + start_type_name(v) + ",";
        // Written whether the value exists or not, and always with the closing comma that is
        // removed below.
        text += query_dword(key, u"DeleteFlag", v) ? cl::format(" DeleteFlag=%?,", v) : " DeleteFlag not set,";
        win::reg_close_key(key);
        if (text.back() == ',')
            text.pop_back();
        text += "\n";
        if (has_image) {
            char16_t system[260];
            const uint32_t n = win::get_system_directory_w(system, 260);
            // A return of 260 or more is the room needed, not the length written, so it is taken
            // as an empty directory, as is the 0 of a failure.
            std::u16string file(system, n < 260 ? n : 0);
            if (!file.empty() && file.back() != u'\\')
                file += u'\\';
            const size_t slash = image.find_last_of(u"\\/");
            // Keeps the part after the last slash, so \SystemRoot\System32\drivers\a.sys becomes
            // drivers\a.sys under the system directory; without a slash the whole value is the
            // file name.
            file += u"drivers\\" + image.substr(slash == std::u16string::npos ? 0 : slash + 1);
            text += "driver '" + cl::to_utf8(file) + "'";
            cl::file_hnd f;
            if (f.open(file, cl::open_read, cl::share_read)) {
                const int64_t size = f.size();
                text += cl::format(" exists, size %'?, hash %?\n", size, cl::md5_file_hex(f));
            } else {
                text += cl::format(" open error %?\n", f.last_error);
            }
        }
    }
    return text + trace_service_status(name) + "\n";
}

}  // namespace cl
#endif
