// incompatible_software.cpp: window, module and version-resource matching
// over the window layer, PSAPI (bound late) and the version calls; the
// registry keys of the security suites; the hints as passive-timer jobs.
#include "demon/main/incompatible_software.h"

#include <algorithm>
#include <string_view>

#include "common/dll/dll_cache.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/text/int_text.h"
#include "common/timer/global_timers.h"
#include "demon/main/branding.h"
#include "demon/main/tray_state.h"
#include "demon/system/process_helpers.h"
#include "platform/gui/dialog.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sysinfo/psapi.h"
#include "platform/win32/version/version_strings.h"

namespace demon {
namespace {

// Looks for two kinds of security product at start-up and schedules a hint for each one found. The
// firewall is recognised by walking the top-level windows, finding a named module in the window's
// process and then checking that module's version resource; the suites are recognised by registry
// keys. Counters in global.ini limit how often a hint returns, and file-wide timer handles let the
// shutdown cancel hints that are still waiting. Separate helpers close windows by class and end
// the program's HTML pages.
constexpr uint64_t hint_delay_ms = 5000;
constexpr int32_t kaspersky_hint_limit = 3;
constexpr char16_t programs_section[] = u"programs";

cl::timer_handle sygate_hint_job{nullptr};
cl::timer_handle kaspersky_hint_job{nullptr};

bool equal_nocase(std::u16string_view a, std::u16string_view b)
{
    return cl::wcsnicmp_len(a.data(), a.size(), b.data(), b.size()) == 0;
}

// Texts come from fixed-size buffers and the criteria: neither holds a NUL.
bool contains_nocase(const std::u16string& text, const std::u16string& part)
{
    // An empty part matches any text, so an empty criterion excludes nothing.
    return part.empty() || cl::wcsistr(text.c_str(), part.c_str()) != nullptr;
}

std::u16string file_part(std::u16string_view path)
{
    const size_t slash = path.find_last_of(u"\\/");
    // Either kind of slash separates; a path without one is returned whole.
    return std::u16string(slash == std::u16string_view::npos ? path : path.substr(slash + 1));
}

std::u16string hex4(uint16_t v)
{
    static const char16_t digits[] = u"0123456789abcdef";
    std::u16string out(4, u'0');
    // Digits are filled from the right, taking the low four bits each time, so 0x04b0 gives "04b0"
    // with its leading zero. The resource's block names need exactly four digits per number.
    for (int i = 3; i >= 0; --i, v = uint16_t(v >> 4)) out[size_t(i)] = digits[v & 15];
    return out;
}

struct psapi_calls {
    win::enum_process_modules_fn* enum_modules = nullptr;
    win::get_module_file_name_ex_w_fn* module_name = nullptr;
};

psapi_calls bind_psapi()
{
    static cl::static_dll_func enum_modules(u"PSAPI.DLL", "EnumProcessModules");
    static cl::static_dll_func module_name(u"PSAPI.DLL", "GetModuleFileNameExW");
    return {enum_modules.as<win::enum_process_modules_fn>(), module_name.as<win::get_module_file_name_ex_w_fn>()};
}

// The full path of the process's module with that file name; empty when
// the process cannot be read or has none.
std::u16string module_of_process(uint32_t pid, std::u16string_view module_name)
{
    const psapi_calls psapi = bind_psapi();
    // Without both functions no module can be read, and the search ends as if nothing matched.
    if (!psapi.enum_modules || !psapi.module_name) return {};
    const win::handle process = win::open_process(win::process_query_information | win::process_vm_read, false, pid);
    if (!process) return {};
    std::u16string found;
    uint32_t needed = 0;
    // The first call has no buffer and only asks for the size in bytes. With 8-byte handles, 24
    // bytes make room for 3 modules, which the second call fills in.
    if (psapi.enum_modules(process, nullptr, 0, &needed) && needed) {
        std::vector<win::hmodule> modules(needed / sizeof(win::hmodule));
        if (psapi.enum_modules(process, modules.data(), uint32_t(modules.size() * sizeof(win::hmodule)), &needed)) {
            for (win::hmodule m : modules) {
                char16_t path[260] = {};
                // A module whose path cannot be read is skipped; the rest are still compared.
                if (!psapi.module_name(process, m, path, 260)) continue;
                if (equal_nocase(file_part(path), module_name)) {
                    found = path;
                    break;
                }
            }
        }
    }
    win::close_handle(process);
    return found;
}

// Every translation of the file's version resource is searched for the
// field; true when one of them holds the text.
bool version_field_contains(const std::vector<char>& block, std::u16string_view field, std::u16string_view text)
{
    const void* pairs = nullptr;
    uint32_t bytes = 0;
    if (block.empty() || !win::ver_query_value_w(block.data(), u"\\VarFileInfo\\Translation", &pairs, &bytes))
        return false;
    const auto* words = static_cast<const uint16_t*>(pairs);
    // Each translation is a pair of 16-bit words, language then code page. 8 bytes are 4 words, so
    // i takes 0 and 2; a trailing odd word is ignored. The words 0x0409 and 0x04b0 lead to the
    // block "040904b0".
    for (uint32_t i = 0; i + 1 < bytes / 2; i += 2) {
        const std::u16string name = u"\\StringFileInfo\\" + hex4(words[i]) + hex4(words[i + 1]) + u"\\" +
                                    std::u16string(field);
        const void* value = nullptr;
        uint32_t length = 0;
        // For a string value the length counts the closing NUL, so one character is dropped; the
        // test for zero keeps length - 1 from wrapping.
        if (win::ver_query_value_w(block.data(), name, &value, &length) && length &&
            contains_nocase(std::u16string(static_cast<const char16_t*>(value), length - 1), std::u16string(text)))
            return true;
    }
    return false;
}

std::vector<char> version_block(const std::u16string& path)
{
    uint32_t handle = 0;
    const uint32_t size = win::get_file_version_info_size_w(path, &handle);
    std::vector<char> block(size);
    // A file without a version resource and a failed read both give an empty block, on which every
    // field test fails.
    if (size && !win::get_file_version_info_w(path, handle, size, block.data())) block.clear();
    return block;
}

bool security_key_opens(int number)
{
    const std::u16string key = u"Software\\kasperskylab\\protected\\avp" + cl::to_wstring_int(number);
    cl::winreg_key k;
    return cl::winreg_open(k, key.c_str(), win::hkey_local_machine, win::key_read);
}

}  // namespace

const software_criteria& sygate_criteria()
{
    static const software_criteria criteria = {{u"title", u"Sygate"},
                                               {u"modname", u"smc.exe"},
                                               {u"ver_companyname", u"sygate"},
                                               {u"ver_productname", u"firewall"}};
    return criteria;
}

// Returning true moves on to the next window. The class and title tests come first because they
// are cheap, while the module test has to open the process and list its modules.
bool match_process_window_proc(gui::hwnd window, gui::lparam l)
{
    window_search& s = *reinterpret_cast<window_search*>(l);
    char16_t text[256] = {};
    if (!s.class_name.empty()) {
        gui::get_class_name_w(window, text, 256);
        if (!contains_nocase(text, s.class_name)) return true;
    }
    if (!s.title.empty()) {
        // The buffer may still hold the class name; clearing it keeps that from being matched as
        // the title when no title is read.
        text[0] = 0;
        gui::get_window_text_w(window, text, 256);
        if (!contains_nocase(text, s.title)) return true;
    }
    // Without a module name the match is complete but module_path stays empty, so found is the
    // only sign of success.
    if (s.module_name.empty()) {
        s.found = true;
        return false;
    }
    uint32_t pid = 0;
    gui::get_window_thread_process_id(window, &pid);
    if (!pid) return true;
    s.module_path = module_of_process(pid, s.module_name);
    if (s.module_path.empty()) return true;
    s.found = true;
    return false;
}

std::u16string find_matching_window(window_search& search)
{
    // The search is passed by address; the enumeration finishes before this call returns, so a
    // local object of the caller is enough.
    gui::enum_windows(match_process_window_proc, reinterpret_cast<gui::lparam>(&search));
    return search.module_path;
}

bool find_software_by_module(const software_criteria& criteria)
{
    window_search search;
    for (const auto& [key, value] : criteria) {
        if (equal_nocase(key, u"class")) search.class_name = value;
        else if (equal_nocase(key, u"title")) search.title = value;
        else if (equal_nocase(key, u"modname")) search.module_name = value;
    }
    const std::u16string path = find_matching_window(search);
    // Criteria without "modname" also end here, as they yield no module path.
    if (path.empty()) return false;
    const std::vector<char> block = version_block(path);
    // Dropping the four characters of "ver_" leaves the field name, so "ver_companyname" asks for
    // "companyname". One field that does not match rejects the product.
    for (const auto& [key, value] : criteria)
        if (cl::starts_with_w(key, u"ver_") && !version_field_contains(block, std::u16string_view(key).substr(4), value))
            return false;
    return true;
}

void check_incompatible_software()
{
    cl::ini_file& global = tray().global_ini;
    // The stored counter is read first, which spares the window search once the hint has been
    // shown.
    if (global.get_int(programs_section, u"sygate", 0) == 0 && find_software_by_module(sygate_criteria()))
        cl::add_timer(&cl::slow_timer, &sygate_hint_job, [] { show_sygate_hint("sygate_hint"); }, hint_delay_ms,
                      cl::timer_one_shot);
    if (!security_key_opens(9) && !security_key_opens(10)) return;
    // Any key from avp11 to avp30 means a later suite is installed too, and the hint for avp9 and
    // avp10 is dropped.
    for (int n = 11; n <= 30; ++n)
        if (security_key_opens(n)) return;
    const int32_t shown = global.get_int(programs_section, u"kaspersky", 0);
    if (shown >= kaspersky_hint_limit) return;
    // This counter grows when the hint is scheduled, not when it appears, so a cancelled hint uses
    // up one of the three.
    global.set_int(programs_section, u"kaspersky", shown + 1, false);
    global.flush();
    cl::add_timer(&cl::slow_timer, &kaspersky_hint_job, [] { show_ml_message("kaspersky_hint"); }, hint_delay_ms,
                  cl::timer_one_shot);
}

void cancel_incompatible_software_hints()
{
    cl::cancel_timer(&sygate_hint_job, true);
    cl::cancel_timer(&kaspersky_hint_job, true);
}

void show_sygate_hint(const char* key)
{
    // Recorded before the text is shown, so ending the program with the box open does not bring
    // the hint back. A hint cancelled during its delay is not recorded and can return at the next
    // start.
    tray().global_ini.set_int(programs_section, u"sygate", 1, true);
    show_ml_message(key);
}

int32_t post_close_to_class(const char16_t* class_name, uint32_t wait_ms)
{
    int32_t posted = 0;
    for (uint32_t waited = 0;;) {
        const gui::hwnd window = gui::find_window_w(class_name, nullptr);
        // When the window has gone, the result is that of the last post, or 0 if none was ever
        // found.
        if (!window) return posted;
        posted = gui::post_message_w(window, gui::wm_close, 0, 0) ? 1 : 0;
        // The test follows the post, so a wait of 0 posts once without sleeping. With 250 and a
        // window that stays, messages go out at 0, 100, 200 and 300 ms.
        if (waited >= wait_ms) return posted;
        win::sleep(100);
        waited += 100;
    }
}

void close_hta_pages()
{
    // Termination is the fallback, used only when the request to close reports failure.
    if (!close_processes_with_arg(u"mshta.exe", u".tuhta")) terminate_processes_with_arg(u"mshta.exe", u".tuhta");
}

}  // namespace demon
