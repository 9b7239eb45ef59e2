// config_dispatch.cpp: the members of the configuration interface.
#include "demon/automation/config_dispatch.h"

#include <algorithm>
#include <cstring>

#include "common/text/number_scan.h"
#include "common/text/utf8.h"
#include "demon/actions/skin_values.h"
#include "demon/automation/cons_reply.h"
#include "demon/automation/dispatch_values.h"
#include "demon/automation/entry_objects.h"
#include "demon/automation/ini_file_object.h"
#include "demon/main/branding.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/pages/html_pages.h"
#include "platform/gui/open_file_dialog.h"
#include "platform/shell/shell_folders.h"
#include "platform/win32/file/file.h"

namespace demon {

namespace {

// Answers the calls that automation clients make on the configuration object. Methods convert
// variant arguments to the type they need, then pass the work to the ini files, the driver link,
// the status windows or the local web server, and text results leave through give_text. The shared
// state is test_mode: while it is set, get_param gives a fixed answer, put_param and action do
// nothing, and new entry objects are made in that mode. An argument that cannot be converted ends
// the call with an error code, while a missing value or a failed web request mostly shows as empty
// text. members() lists the methods for the dispatch base class.
constexpr char16_t test_mode_answer[] = u":-)";

// COM's true is -1, all bits set, so 1 would fail a comparison with VARIANT_TRUE. The old content
// is not cleared, so v must not own a string or object.
void set_bool(com::variant* v, bool value)
{
    v->vt = com::vt_bool;
    v->bool_val = value ? -1 : 0;
}

bool same_ignoring_case(std::u16string_view a, std::u16string_view b)
{
    // Folds only the ASCII letters, so the result does not depend on the locale; any other letter
    // has to match exactly.
    auto fold = [](char16_t u) { return u >= u'A' && u <= u'Z' ? char16_t(u + 32) : u; };
    // The sizes are compared first because this form of std::equal reads as many units of b as a
    // has.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [&](char16_t x, char16_t y) {
               return fold(x) == fold(y);
           });
}

// The value as a truth value: as a number first, then by the locale's words.
bool to_bool(const com::variant& value, bool& out)
{
    com::variant converted;
    if (com::failed(com::variant_change_type(&converted, &value, 0, com::vt_bool)) &&
        com::failed(com::variant_change_type(&converted, &value, com::variant_localbool, com::vt_bool)))
        return false;
    // Written only after a successful conversion; when both attempts fail, the caller's value
    // stays as it was.
    out = converted.bool_val != 0;
    return true;
}

}  // namespace

// The open windows are remembered when the object is destroyed, not at a client's call. Whoever
// drops the last reference therefore decides when this happens, which matters for the order of
// shutdown.
config_dispatch::~config_dispatch() { remember_open_windows(); }

com::hresult config_dispatch::get_param(com::bstr param_name, com::bstr* val)
{
    if (test_mode) return give_text(test_mode_answer, val);
    std::u16string value;
    // A missing key reads as empty text, so a client cannot tell it from a key with an empty
    // value.
    if (!tray().global_ini.get_string(u"all", text_of(param_name), value)) value.clear();
    return give_text(value, val);
}

com::hresult config_dispatch::put_param(com::bstr param_name, com::bstr value)
{
    if (test_mode) return com::s_ok;
    if (!tray().global_ini.put_string(u"all", text_of(param_name), text_of(value), false))
        return com::e_invalidarg;   // a key or value the ini file would not read back as given
    // e_fail means that put_string had already accepted the value and only the flush failed.
    return tray().global_ini.flush() ? com::s_ok : com::e_fail;
}

// Names match in any ASCII case, and an unknown name is ignored with s_ok. The driver's reply is
// dropped here; kez_command is the call that returns it.
com::hresult config_dispatch::action(com::bstr name)
{
    if (test_mode) return com::s_ok;
    const std::u16string_view n = text_of(name);
    // The prefix includes its blank: "KEZ abc" sends "abc", while "kez" alone is too short and
    // matches nothing. The size test also keeps substr(4) within the text.
    if (n.size() >= 4 && same_ignoring_case(n.substr(0, 4), u"kez "))
        driver_command(n.substr(4));
    else if (same_ignoring_case(n, u"bgraph_full"))
        refresh_usage_graph(true);
    else if (same_ignoring_case(n, u"bgraph"))
        refresh_usage_graph(false);
    return com::s_ok;
}

// A new object for every read, the entry objects in the current test mode.
com::hresult config_dispatch::get_ras_entry(com::idispatch** re)
{
    *re = make_ras_entry_object(test_mode);
    return com::s_ok;
}

com::hresult config_dispatch::get_netcard_entry(com::idispatch** ne)
{
    *ne = make_netcard_entry_object(test_mode);
    return com::s_ok;
}

com::hresult config_dispatch::get_ini_file(com::idispatch** i)
{
    *i = make_ini_file_object();
    // Unlike the entry objects, this one is not given the test mode.
    return com::s_ok;
}

// Any non-zero number switches the test mode on. When the value does not convert to a number, the
// mode in force stays.
com::hresult config_dispatch::put_test_mode(const com::variant& value)
{
    com::variant mode;
    if (com::failed(com::variant_change_type(&mode, &value, 0, com::vt_i4))) return com::e_invalidarg;
    test_mode = mode.l_val;
    return com::s_ok;
}

// start_dir is the number of a Windows special folder, not a path. The call blocks while the
// dialog is open and gives back the chosen file's path.
com::hresult config_dispatch::get_open_file_dialog(com::bstr filter, const com::variant& start_dir, com::bstr* sfile)
{
    com::variant folder_id;
    if (com::failed(com::variant_change_type(&folder_id, &start_dir, 0, com::vt_i4))) return com::e_invalidarg;
    char16_t filter_list[filter_buffer];
    fill_filter(text_of(filter), filter_list);
    char16_t folder[win::max_path] = {};
    // folder starts zeroed, so a lookup that writes nothing leaves an empty initial directory.
    shell::sh_get_special_folder_path_w(nullptr, folder, folder_id.l_val, false);
    // The dialog reads this buffer as the name to start with, so it has to begin with a NUL.
    char16_t file[win::max_path] = {};
    gui::open_file_name_w ofn;
    ofn.filter = filter_list;
    ofn.file = file;
    ofn.max_file = win::max_path;
    ofn.initial_dir = folder;
    // ofn_nochangedir matters beyond the dialog: without it, browsing could change the current
    // directory of the whole process.
    ofn.flags = gui::ofn_filemustexist | gui::ofn_pathmustexist | gui::ofn_nochangedir | gui::ofn_hidereadonly;
    // Cancelling and failing both end as empty text; the reset discards anything the dialog may
    // have left in the buffer.
    if (!gui::get_open_file_name_w(&ofn)) file[0] = 0;
    return give_text(file, sfile);
}

void config_dispatch::fill_filter(std::u16string_view filter, char16_t (&buffer)[filter_buffer])
{
    // A longer filter is cut so that the list still ends with its two
    // terminators inside the buffer.
    std::fill_n(buffer, filter_buffer, u'\0');
    // Without a NUL, find gives npos and the other two limits decide: a filter of 100 units copies
    // 62 and leaves units 62 and 63 zero. A filter of 10 units with a NUL at 4 copies 4.
    const size_t copied = std::min({filter.find(u'\0'), filter.size(), filter_copied});
    std::copy_n(filter.data(), copied, buffer);
}

com::hresult config_dispatch::kez_command(com::bstr cmd, com::bstr* rsp)
{
    // test_mode is not consulted here, so the command goes to the driver in either mode.
    return give_text(driver_command(text_of(cmd)), rsp);
}

com::hresult config_dispatch::get_ports(com::variant* cnt)
{
    cnt->vt = com::vt_i4;
    cnt->l_val = status_window_count();
    return com::s_ok;
}

com::hresult config_dispatch::get_port_name(int32_t index, com::bstr* n)
{
    return give_text(port_name_by_index(index), n);
}

com::hresult config_dispatch::port_skin_refresh(int32_t index, com::bstr outfile, com::bstr* outfullname)
{
    // A null name gives empty text without taking a snapshot. Otherwise the answer is the full
    // path written, or empty when no window has this index.
    return give_text(outfile ? port_skin_write_png(index, text_of(outfile)) : std::u16string(), outfullname);
}

com::hresult config_dispatch::get_port_skin_variables(int32_t index, com::bstr* v)
{
    return give_text(skin_status_values(index), v);
}

// val may be a boolean, a number or a word that to_bool understands. If it is none of these, the
// window is left alone.
com::hresult config_dispatch::port_open(int32_t index, const com::variant& val)
{
    bool open = false;
    if (!to_bool(val, open)) return com::e_invalidarg;
    status_window_open(index, open, open);
    return com::s_ok;
}

// Uses are counted, so a client has to match each start with one stop: two starts take four uses,
// and a single stop gives back two of them.
com::hresult config_dispatch::port_start_disp_timer(int32_t index, const com::variant& val)
{
    bool start = false;
    if (!to_bool(val, start)) return com::e_invalidarg;
    // Two uses of the display timer per start, two given back per stop.
    port_disp_timer(index, start);
    port_disp_timer(index, start);
    return com::s_ok;
}

com::hresult config_dispatch::query_info(com::bstr name, com::bstr* v)
{
    const std::u16string_view n = text_of(name);
    // The comparison is exact, case included. As just these two words get past it, the name can go
    // into the URL without escaping.
    if (n != u"wlan_info" && n != u"wlan_channel_recommendation") return give_text(u"Unknown: " + std::u16string(n), v);
    const std::u16string url = local_web_url(tray().global_ini) + u"/korvalune/util?f=" + std::u16string(n);
    std::string body;
    // The URL is passed a second time as the label for the trace. The status is not needed,
    // because local_web_get leaves body empty on failure.
    local_web_get(url, url, body);
    return give_text(cl::from_utf8(body), v);
}

com::hresult config_dispatch::get_is_fullscreen(com::variant* v)
{
    set_bool(v, fullscreen_state());
    return com::s_ok;
}

com::hresult config_dispatch::stop_child(com::bstr, com::variant* v)
{
    set_bool(v, true);
    return com::s_ok;
}

com::hresult config_dispatch::restore_defaults(const com::variant& b)
{
    com::variant programs;
    // The conversion's own error code goes back to the caller here, where port_open and
    // put_test_mode answer e_invalidarg.
    if (const com::hresult h = com::variant_change_type(&programs, &b, 0, com::vt_bool); com::failed(h)) return h;
    // True asks for the programs' defaults (progs), false for prots. The outcome of the request is
    // not passed on, so s_ok says only that the argument was understood.
    const std::u16string url = local_web_url(tray().global_ini) + u"/korvalune/util?f=restore_defaults&d=" +
                               (programs.bool_val ? u"progs" : u"prots");
    std::string body;
    local_web_get(url, url, body);
    return com::s_ok;
}

com::hresult config_dispatch::get_language(com::variant* v)
{
    std::u16string value;
    v->vt = com::vt_i4;
    // Without a stored fulllangid the answer is 0x409 (1033), the Windows identifier for US
    // English.
    v->l_val = tray().user_ini.get_string(u"All", u"fulllangid", value) ? cl::str_to_int(value, true) : 0x409;
    return com::s_ok;
}

com::hresult config_dispatch::put_language(const com::variant& value)
{
    com::variant language;
    if (const com::hresult h = com::variant_change_type(&language, &value, 0, com::vt_i4); com::failed(h)) return h;
    // Language identifiers have 16 bits, so higher bits are dropped: 0x10409 selects 0x0409.
    select_language(uint16_t(language.l_val));
    return com::s_ok;
}

com::hresult config_dispatch::current_connections(const com::variant& flags, com::bstr* res)
{
    com::variant f;
    if (const com::hresult h = com::variant_change_type(&f, &flags, 0, com::vt_i4); com::failed(h)) return h;
    // Zero is the one flag value accepted; the driver is not asked for any other.
    if (f.l_val != 0) return com::e_invalidarg;
    const std::string json = cons_reply_json();
    // Each byte becomes one UTF-16 unit without decoding, which relies on the JSON being plain
    // ASCII.
    return give_text(std::u16string(json.begin(), json.end()), res);
}

std::span<const com::member_fn> config_dispatch::members() const
{
    // The order is that of the declarations in config_dispatch, so a new method goes to the same
    // place in both. The table is static because the returned span only points at it.
    static constexpr com::member_fn table[] = {
        com::member<&config_dispatch::get_param>,
        com::member<&config_dispatch::put_param>,
        com::member<&config_dispatch::action>,
        com::member<&config_dispatch::get_ras_entry>,
        com::member<&config_dispatch::get_netcard_entry>,
        com::member<&config_dispatch::put_test_mode>,
        com::member<&config_dispatch::get_ini_file>,
        com::member<&config_dispatch::get_open_file_dialog>,
        com::member<&config_dispatch::kez_command>,
        com::member<&config_dispatch::get_ports>,
        com::member<&config_dispatch::get_port_name>,
        com::member<&config_dispatch::port_skin_refresh>,
        com::member<&config_dispatch::get_port_skin_variables>,
        com::member<&config_dispatch::port_open>,
        com::member<&config_dispatch::port_start_disp_timer>,
        com::member<&config_dispatch::query_info>,
        com::member<&config_dispatch::get_is_fullscreen>,
        com::member<&config_dispatch::stop_child>,
        com::member<&config_dispatch::restore_defaults>,
        com::member<&config_dispatch::get_language>,
        com::member<&config_dispatch::put_language>,
        com::member<&config_dispatch::current_connections>,
    };
    return table;
}

}  // namespace demon
