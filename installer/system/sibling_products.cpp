// sibling_products.cpp: the directory query to Tumo's monitor window, the
// edits of tumo.ini, and the questions about mordat.
#include "installer/system/sibling_products.h"

#include <array>
#include <cstring>

#include "common/ini/cached_ini.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/compare.h"
#include "common/text/convert.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "platform/gui/dialog.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"
#include "platform/win32/file/file.h"
#include "platform/win32/registry/registry.h"

namespace setup {

namespace {

// Learns a folder from a running monitor window, edits the tumo.ini in it, and asks up to two
// yes/no questions when a registry value is present. The folder query is a round trip within one
// send: get_tumo_dir points reply_buffer at a local record, copydata_wnd_proc fills it, and the
// marker tells whether the record is complete. Both public switches go through
// switch_tumo_shaping, which needs that folder and an existing tumo.ini before it writes anything.
// detect_mordat stands apart and shares no state with the rest.
constexpr char16_t reply_class[] = u"KorvaluneCopyDataClass";
constexpr char16_t option[] = u"-x80=";

// The record the reply window fills while get_tumo_dir waits in its send
// (the same thread: the reply arrives within the send).
std::array<uint8_t, tumo_dir_reply_size>* reply_buffer = nullptr;

bool is_space(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n' || c == u'\v' || c == u'\f'; }
bool is_letter(char16_t c) { return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z'); }

// Writes one key with immediate write-back.
bool write_now(cl::cached_ini& ini, std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    // The flush runs only after a successful put, so true means that both steps worked and callers
    // can chain on it.
    return ini.put_string(section, key, value, false) && ini.flush();
}

// Tumo's tumo.ini, opened only when it exists.
bool open_tumo_ini(const std::u16string& dir, cl::cached_ini& ini)
{
    const std::u16string path = dir + u"tumo.ini";
    const uint32_t attributes = win::get_file_attributes_w(path.c_str());
    // A directory of that name counts as missing too. Refusing here keeps the later writes from
    // creating a file.
    if (attributes == win::invalid_file_attributes || (attributes & win::file_attribute_directory)) return false;
    ini.set_file(path, false);
    return true;
}

// Sets both shaping keys of every section that holds one of them.
bool set_section_keys(cl::cached_ini& ini, bool result, std::u16string_view value)
{
    std::vector<std::u16string> sections;
    if (!ini.get_section_names_fresh(sections)) return false;
    for (const std::u16string& section : sections) {
        // A failed write stops the remaining sections. When the result passed in is already false,
        // no section is touched.
        if (!result) break;
        if (!ini.key_exists(section, u"ctstxenabled") && !ini.key_exists(section, u"ctsrxenabled")) continue;
        result = write_now(ini, section, u"ctstxenabled", value) && write_now(ini, section, u"ctsrxenabled", value);
    }
    return result;
}

// Tumo's option "-x80=0" switches its shaping off: it is set (after every
// other value of it is removed) or removed, as far as it does not stand
// as wanted already; then both shaping keys of every section that has one.
bool switch_tumo_shaping(bool off)
{
    std::u16string dir;
    if (!get_tumo_dir(dir)) return false;
    cl::cached_ini ini;
    if (!open_tumo_ini(dir, ini)) return false;
    std::u16string param, value;
    ini.get_string_fresh(u"Tumo", u"Param", param);
    // Only a value of exactly "0" counts as off. With "-x80=1", or with no such option, shaping
    // counts as on.
    const bool is_off = cmdline_option_value(param, option, value) && value == u"0";
    bool result = true;
    // Switching "-a -x80=1 -b" off first strips the option and then appends it, which gives "-a -b
    // -x80=0". The loop also ends when the removal reports false, so it cannot spin on an option
    // that stays.
    if (off != is_off) {
        while (cmdline_option_value(param, option, value) && remove_option_w(param, option)) {
        }
        if (off) param += u" -x80=0";
        result = write_now(ini, u"Tumo", u"Param", param);
    }
    // Runs even when Param already stood as wanted, because the section keys may still differ from
    // it.
    return set_section_keys(ini, result, off ? u"0" : u"1");
}

}  // namespace

gui::lresult copydata_wnd_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message != gui::wm_copydata) return gui::def_window_proc_w(window, message, w, l);
    const auto* record = reinterpret_cast<const gui::copy_data_struct*>(l);
    // Outside a query reply_buffer is null and the record is dropped. A short record leaves the
    // buffer's zeros in place: with 259 bytes the marker's top byte stays 0, so it reads
    // 0x00ADBEEF and the query fails.
    if (record && record->data == tumo_dir_reply_kind && reply_buffer && record->bytes)
        std::memcpy(reply_buffer->data(), record->bytes, std::min<size_t>(record->size, tumo_dir_reply_size));
    return 1;
}

bool get_tumo_dir(std::u16string& dir)
{
    crash_mark_func("get_tumo_dir");
    dir.clear();
    const gui::hwnd monitor = gui::find_window_w(u"TUMOMON!", nullptr);
    if (!monitor) return false;
    gui::wnd_class_ex_w cls;
    // The class lives for one call only. Each way out after this registration unregisters it, so
    // that the next call can register the same name again.
    cls.proc = copydata_wnd_proc;
    cls.class_name = reply_class;
    if (!gui::register_class_ex_w(&cls)) return false;
    const gui::hwnd reply =
        gui::create_window_ex_w(0, reply_class, u"", 0, -600, -600, 10, 10, nullptr, nullptr, nullptr, nullptr);
    if (!reply) {
        gui::unregister_class_w(reply_class, nullptr);
        return false;
    }
    // Zero-filled, so a monitor that sends nothing back leaves a marker of 0.
    std::array<uint8_t, tumo_dir_reply_size> buffer{};
    reply_buffer = &buffer;
    gui::send_message_w(monitor, tumo_dir_request, tumo_dir_request_tag, reinterpret_cast<gui::lparam>(reply));
    // Cleared before buffer goes out of scope, otherwise a later WM_COPYDATA would be copied into
    // dead stack memory.
    reply_buffer = nullptr;
    uint32_t marker = 0;
    std::memcpy(&marker, buffer.data() + 256, sizeof marker);
    if (marker == tumo_dir_reply_marker) {
        // The path ends at its NUL, or at byte 256 when it has none there:
        // the marker is no part of it.
        const size_t length = strnlen(reinterpret_cast<const char*>(buffer.data()), 256);
        const std::string path(reinterpret_cast<const char*>(buffer.data()), length);
        const std::u16string wide = cl::to_wide_sz(cl::cp_acp, path.c_str());
        const size_t slash = wide.rfind(u'\\');
        // Keeps the text up to and including the last backslash: "C:\Program Files\Tumo\Tumo.exe"
        // becomes "C:\Program Files\Tumo\". A bare "Tumo.exe" leaves dir empty, and the call
        // returns false despite a correct marker.
        if (slash != std::u16string::npos) dir = wide.substr(0, slash + 1);
    }
    gui::destroy_window(reply);
    gui::unregister_class_w(reply_class, nullptr);
    return marker == tumo_dir_reply_marker && !dir.empty();
}

bool cmdline_option_value(std::u16string_view line, std::u16string_view option_text, std::u16string& value)
{
    const std::u16string text(line), needle(option_text);
    // The search ignores case, so "-X80=7" matches "-x80=". After a rejected match it goes on one
    // character further along.
    for (const char16_t* at = cl::wcsistr(text.c_str(), needle.c_str()); at && !needle.empty();
         at = cl::wcsistr(at + 1, needle.c_str())) {
        if (at != text.c_str() && !is_space(at[-1])) continue;
        const char16_t* after = at + needle.size();
        if (*after == 0) {
            value.clear();
            return true;
        }
        // In "-x80=abc -x80=2" the first match is passed over here and the value becomes "2".
        if (is_letter(*after)) continue;
        const char16_t* end = after;
        while (*end && !is_space(*end)) ++end;
        value.assign(after, end);
        return true;
    }
    return false;
}

bool disable_tumo_traffic_shaping()
{
    crash_mark_func("disable_tumo_traffic_shaping");
    return switch_tumo_shaping(true);
}

bool enable_tumo_traffic_shaping()
{
    crash_mark_func("enable_tumo_traffic_shaping");
    return switch_tumo_shaping(false);
}

bool detect_mordat(bool& remove, bool& take_password)
{
    remove = take_password = false;
    cl::winreg_key key;
    std::u16string dir;
    // Without the key or its install_dir value both flags stay false and no box appears.
    if (!cl::winreg_open(key, u"Software\\Tumo\\mordat", nullptr, win::key_read) ||
        !cl::winreg_query_string(key, u"install_dir", dir))
        return true;
    const std::u16string& caption = settings().product;
    const uint32_t type = gui::mb_yesno | gui::mb_iconquestion;
    if (gui::message_box_w(nullptr, cl::ml.get("mordat_detected_by_varo").c_str(), caption.c_str(), type) != gui::idyes)
        return true;
    remove = true;
    // Reached only after a yes to the removal, so take_password is never true while remove is
    // false.
    take_password =
        gui::message_box_w(nullptr, cl::ml.get("mordat_use_password_by_varo").c_str(), caption.c_str(), type) ==
        gui::idyes;
    return true;
}

}  // namespace setup
