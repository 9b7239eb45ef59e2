// virtual_wifi_pages.cpp: the start page (network name, password,
// autostart and the connection to share; it starts the hosted network and
// sets connection sharing) and the stop page (stops the network, may turn
// autostart off), with the checks before the wizards.
#include "installer/wizard/virtual_wifi_pages.h"

#include <string>

#include "common/format/format.h"
#include "common/lang/ml.h"
#include "common/shell/shell_open.h"
#include "common/sysinfo/os_info.h"
#include "common/text/convert.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/system_texts.h"
#include "installer/tasks/virtual_wifi_settings.h"
#include "installer/wizard/exterior_pages.h"
#include "installer/wizard/option_pages.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/message_box_indirect.h"
#include "platform/gui/prop_sheet.h"
#include "platform/gui/window_system.h"

namespace setup {

namespace {

constexpr uint32_t style_edit = 0x10810080;   // visible, border, tab stop, auto-scroll
constexpr uint32_t text_limit = 255;

// The start page's state for the rest of the process.
std::string wifi_ssid, wifi_password;
bool wifi_autostart = false;
bool has_dialup = false;
std::u16string message_title;

// The stop page's own.
struct stop_state {
    std::string ssid, password;
    bool autostart = false;
    bool password_read = true;   // the stored password came back from the server
    std::u16string message_title;
} stopping;

wizard_data* data_of(gui::hwnd page)
{
    return reinterpret_cast<wizard_data*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

// Keeps the wizard data from the page's parameter.
wizard_data* keep_data(gui::hwnd page, gui::lparam l)
{
    const auto* description = reinterpret_cast<const gui::prop_sheet_page_w*>(l);
    if (description) gui::set_window_long_ptr_w(page, gui::dwlp_user, description->param);
    return data_of(page);
}

std::u16string control_text(gui::hwnd page, int32_t id)
{
    return gui::window_text(gui::get_dlg_item(page, id)).substr(0, text_limit);
}

bool checked(gui::hwnd page, int32_t id)
{
    return gui::send_message_w(gui::get_dlg_item(page, id), gui::bm_getcheck, 0, 0) == gui::bst_checked;
}

// The selected entry's text of the connection box.
std::u16string chosen_connection(gui::hwnd page)
{
    const gui::hwnd combo = gui::get_dlg_item(page, id_vw_connection);
    const intptr_t at = gui::send_message_w(combo, gui::cb_getcursel, 0, 0);
    if (at == gui::cb_err) return {};
    const intptr_t length = gui::send_message_w(combo, gui::cb_getlbtextlen, gui::wparam(at), 0);
    if (length <= 0) return {};
    std::u16string text(size_t(length) + 1, u'\0');
    gui::send_message_w(combo, gui::cb_getlbtext, gui::wparam(at), reinterpret_cast<gui::lparam>(text.data()));
    text.resize(size_t(length));
    return text.substr(0, text_limit);
}

// The sheet's title, or the product's name when it has none.
std::u16string title_of(gui::hwnd page)
{
    std::u16string title = gui::window_text(sheet_of_page(page)).substr(0, 256);
    return title.empty() ? cl::ml.get("product") : title;
}

void set_result(gui::hwnd page, intptr_t result) { gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, result); }

void set_active(gui::hwnd page, wizard_data* data, const char* mark, int32_t number, std::u16string& title)
{
    crash_mark_dlg(mark);
    if (data) data->current_page = number;
    gui::post_message_w(sheet_of_page(page), gui::psm_setwizbuttons, 0, gui::pswizb_finish);
    title = title_of(page);
}

bool valid_ssid(const std::string& ssid)
{
    if (ssid.size() > 32) return false;
    for (const char c : ssid)
        if (c != ' ' && (c < '\t' || c > '\r')) return true;
    return false;
}

void fill_connections(gui::hwnd page, const wizard_data& data)
{
    const com::guid preferred = choose_public_connection(data.connections);
    const gui::hwnd combo = gui::get_dlg_item(page, id_vw_connection);
    bool first = true;
    for (const ics_connection& c : data.connections) {
        if (c.characteristics & com::nccf_hosted_network) continue;
        const intptr_t at = gui::send_message_w(combo, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(c.name.c_str()));
        if ((first || c.guid == preferred) && at >= 0) {
            gui::send_message_w(combo, gui::cb_setcursel, gui::wparam(at), 0);
            gui::set_window_text_w(gui::get_dlg_item(page, id_vw_device), c.device_name.c_str());
        }
        first = false;
    }
    if (has_dialup) {
        const std::u16string dialup = cl::ml.get("dialup_connection");
        gui::send_message_w(combo, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(dialup.c_str()));
    }
}

void selection_changed(gui::hwnd page, const wizard_data& data)
{
    const std::u16string text = chosen_connection(page);
    const gui::hwnd device = gui::get_dlg_item(page, id_vw_device);
    if (has_dialup && text == cl::ml.get("dialup_connection")) {
        gui::set_window_text_w(device, u"");
        return;
    }
    for (const ics_connection& c : data.connections)
        if (!(c.characteristics & com::nccf_hosted_network) && c.name == text) {
            gui::set_window_text_w(device, c.device_name.c_str());
            return;
        }
}

// The system where a processor exception inside connection sharing is a
// known failure: Windows 10 from build 14390 on.
bool sharing_crash_known()
{
    cl::os_info os;
    cl::os_info_init(os);
    return os.version >= 1000 && os.build >= 14390;
}

// Finish on the start page: the result of the notification.
intptr_t start_finish(gui::hwnd page, wizard_data& data)
{
    crash_mark_dlg("dp_virtual_wifi-WIZFINISH");
    wifi_ssid = cl::to_multibyte(control_text(page, id_vw_ssid));
    if (!valid_ssid(wifi_ssid)) {
        show_page_error(page, cl::ml.get("virtual_wifi_invalid_ssid_length"));
        return 1;
    }
    wifi_password = cl::to_multibyte(control_text(page, id_vw_password));
    if (wifi_password.size() < 8 || wifi_password.size() > 64) {
        show_page_error(page, cl::ml.get("virtual_wifi_invalid_password_length"));
        return 1;
    }
    wifi_autostart = checked(page, id_vw_autostart);
    write_virtual_wifi_settings(wifi_ssid, wifi_password, wifi_autostart);
    count_virtual_wifi_use();
    const std::u16string chosen = chosen_connection(page);
    const gui::hwnd sheet = sheet_of_page(page);

    for (const ics_connection& c : data.connections) {
        if ((c.characteristics & com::nccf_hosted_network) || c.sharing != sharing_public || c.name == chosen) continue;
        const std::u16string warning = cl::format(cl::ml.get("virtual_wifi_ics_warning").c_str(), c.name, chosen);
        if (gui::message_box_w(sheet, warning.c_str(), message_title.c_str(), gui::mb_iconwarning | gui::mb_yesno) !=
            gui::idyes) {
            set_result(page, -1);
            return 1;
        }
        break;
    }

    if (!data.hosted_network.start(wifi_ssid, wifi_password)) {
        show_page_error(page, cl::ml.get("virtual_wifi_error_start") + u"\n" + cl::to_wide(data.hosted_network.last_error));
        return 1;
    }

    std::vector<ics_connection> list;
    data.ics.gc(list);
    for (ics_connection& c : list) {
        if (c.characteristics & com::nccf_hosted_network)
            c.wanted_sharing = sharing_private;
        else if (c.name == chosen)
            c.wanted_sharing = sharing_public;
        else if (c.sharing == sharing_public)
            c.wanted_sharing = sharing_disabled;
        else
            c.wanted_sharing = c.sharing;
    }
    int crashed = 0;
    if (data.ics.ss(list, crashed)) {
        if (has_dialup && chosen == cl::ml.get("dialup_connection"))
            gui::message_box_w(sheet, cl::ml.get("virtual_wifi_dialup_ics").c_str(), message_title.c_str(),
                               gui::mb_iconinformation);
        gui::message_box_w(sheet, cl::ml.get("virtual_wifi_ok").c_str(), message_title.c_str(), gui::mb_iconinformation);
        set_result(page, 0);
        return 1;
    }
    show_page_error(page, cl::ml.get("virtual_wifi_error_enable_ics"));
    if (crashed && sharing_crash_known())
        gui::message_box_w(sheet, cl::ml.get("virtual_wifi_error_win10").c_str(), message_title.c_str(),
                           gui::mb_iconerror);
    return 1;
}

intptr_t stop_finish(gui::hwnd page, wizard_data& data)
{
    crash_mark_dlg("dp_virtual_wifi_stop-WIZFINISH");
    if (stopping.autostart && checked(page, id_vw_autostart))
        // A password that did not come back from the server is not written
        // over the stored one.
        write_virtual_wifi_settings(stopping.ssid, stopping.password, false, stopping.password_read);
    if (data.hosted_network.stop()) {
        gui::message_box_w(page, cl::ml.get("virtual_wifi_stopped").c_str(), stopping.message_title.c_str(), gui::mb_ok);
        set_result(page, 0);
        return 1;
    }
    const std::u16string text =
        cl::format(u"%?\n\n%?", cl::ml.get("virtual_wifi_error_stop"), cl::to_wide(data.hosted_network.last_error));
    gui::message_box_w(page, text.c_str(), stopping.message_title.c_str(), gui::mb_iconerror);
    set_result(page, -1);
    return 1;
}

// The page template's common part and the page added to the wizard.
bool add_page(const char* function, const char16_t* caption, wizard_data& data, cl::proppage_template& t,
              gui::dlg_proc proc, const char* title, const char* subtitle,
              void (*controls)(cl::proppage_template&))
{
    crash_mark_func(function);
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
    controls(t);
    if (!data.wizard) return false;
    const std::u16string header = cl::ml.get(title), subheader = subtitle ? cl::ml.get(subtitle) : std::u16string();
    return data.wizard->add_page_indirect(true, t, proc, reinterpret_cast<gui::lparam>(&data), header.c_str(),
                                          subheader.c_str());
}

void build_wizard(const char* function, wizard_sheet& wizard, wizard_data& data, cl::proppage_template& t,
                  bool (*page)(const char16_t*, wizard_data&, cl::proppage_template&))
{
    crash_mark_func(function);
    if (!data.wizard) data.wizard = &wizard;
    wizard.caption = cl::ml.get("virtual_wifi_wizard_name");
    page(wizard.caption.c_str(), data, t);
}

}  // namespace

bool virtual_wifi_precheck()
{
    cl::wireless_hosted_network hosted_network;
    if (wlan_interface_present(hosted_network)) return true;
    gui::message_box_w(nullptr, cl::ml.get("virtual_wifi_error_not_present").c_str(), settings().product.c_str(),
                       gui::mb_iconerror);
    return false;
}

bool virtual_wifi_start_checks(wizard_data& data)
{
    const char* failure = nullptr;
    if (!ics_sharing_installed(data.ics))
        failure = "virtual_wifi_ics_not_available";
    else if (!data.ics.gc(data.connections))
        failure = "virtual_wifi_error_get_cons";
    if (!failure) return true;
    gui::message_box_w(nullptr, cl::ml.get(failure).c_str(), settings().product.c_str(),
                       gui::mb_iconerror);
    return false;
}

void setup_virtual_wifi_wizard(wizard_sheet& wizard, wizard_data& data, cl::proppage_template& t)
{
    build_wizard("setup_virtual_wifi_wizard", wizard, data, t, setup_virtual_wifi_page);
}

void setup_virtual_wifi_stop_wizard(wizard_sheet& wizard, wizard_data& data, cl::proppage_template& t)
{
    build_wizard("setup_virtual_wifi_stop_wizard", wizard, data, t, setup_virtual_wifi_stop_page);
}

bool setup_virtual_wifi_page(const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    return add_page("setup_virtual_wifi_page", caption, data, t, dp_virtual_wifi, "virtual_wifi_header",
                    "virtual_wifi_subheader", [](cl::proppage_template& p) {
                        const std::u16string info = cl::ml.get("virtual_wifi_info");
                        if (get_dll_version("COMCTL32.DLL") > 599)
                            p.add_syslink(style_text, 22, 1, 273, 24, id_vw_info_link,
                                          info + u" (<a>" + cl::ml.get("help") + u"</a>)");
                        else
                            p.add_static(style_text, 22, 1, 273, 24, 0, info);
                        p.add_combobox(style_language_combo, 22, 32, 273, 8, id_vw_connection);
                        p.add_static(style_text, 22, 47, 273, 8, id_vw_device, u"");
                        p.add_static(style_text, 32, 72, 50, 8, 0, cl::ml.get("virtual_wifi_ssid"));
                        p.add_edit(style_edit, 82, 69, 160, 14, id_vw_ssid, cl::ml.get("virtual_wifi_default_ssid"));
                        p.add_static(style_text, 32, 93, 50, 8, 0, cl::ml.get("pwd_password"));
                        p.add_edit(style_edit, 82, 90, 160, 14, id_vw_password, u"");
                        p.add_button(style_checkbox, 22, 111, 273, 8, id_vw_autostart,
                                     cl::ml.get("virtual_wifi_autostart"));
                        p.add_image(style_hidden_icon, 22, 126, 16, 16, id_vw_error_icon, 0);
                        p.add_static(style_hidden_text, 38, 126, 257, 24, id_vw_error_text, u"");
                    });
}

bool setup_virtual_wifi_stop_page(const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    return add_page("setup_virtual_wifi_stop_page", caption, data, t, dp_virtual_wifi_stop,
                    "virtual_wifi_stop_header", nullptr, [](cl::proppage_template& p) {
                        p.add_static(style_text, 22, 1, 273, 24, 0, cl::ml.get("virtual_wifi_query_stop"));
                        p.add_button(style_checkbox, 22, 32, 273, 8, id_vw_autostart,
                                     cl::ml.get("virtual_wifi_deactivate_autostart"));
                    });
}

intptr_t dp_virtual_wifi(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    wizard_data* data = data_of(page);
    switch (message) {
    case gui::wm_initdialog:
        crash_mark_dlg("dp_virtual_wifi-INIT");
        data = keep_data(page, l);
        center_window(nullptr, sheet_of_page(page));
        gui::send_message_w(gui::get_dlg_item(page, id_vw_error_icon), gui::stm_setimage, gui::image_icon,
                            reinterpret_cast<gui::lparam>(process_user32_icons().small[2]));
        has_dialup = has_dialup_entries();
        read_virtual_wifi_settings(wifi_ssid, wifi_password, wifi_autostart);
        if (!wifi_ssid.empty()) gui::set_window_text_w(gui::get_dlg_item(page, id_vw_ssid), cl::to_wide(wifi_ssid).c_str());
        gui::set_window_text_w(gui::get_dlg_item(page, id_vw_password), cl::to_wide(wifi_password).c_str());
        if (wifi_autostart)
            gui::send_message_w(gui::get_dlg_item(page, id_vw_autostart), gui::bm_setcheck, gui::bst_checked, 0);
        return 1;
    case gui::wm_command:
        if (data && (w >> 16) == gui::cbn_selchange && (w & 0xFFFF) == id_vw_connection) selection_changed(page, *data);
        return 0;
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h) return 0;
        switch (h->code) {
        case gui::psn_queryinitialfocus:
            set_result(page, reinterpret_cast<intptr_t>(gui::get_dlg_item(page, id_vw_ssid)));
            return 1;
        case gui::psn_setactive:
            set_active(page, data, "dp_virtual_wifi-SETACTIVE", page_virtual_wifi_start, message_title);
            gui::show_window(gui::get_dlg_item(page, id_vw_error_icon), gui::sw_hide);
            gui::show_window(gui::get_dlg_item(page, id_vw_error_text), gui::sw_hide);
            if (data) fill_connections(page, *data);
            set_result(page, 0);
            return 1;
        case gui::nm_click:
        case gui::nm_return:
            if (h->id != id_vw_info_link) return 0;
            cl::open_url(cl::ml.get("virtual_wifi_doc_url"), true);
            return 1;
        case gui::psn_wizfinish:
        case gui::psn_wiznext: return data ? start_finish(page, *data) : 0;
        default: return 0;
        }
    }
    default: return 0;
    }
}

intptr_t dp_virtual_wifi_stop(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    wizard_data* data = data_of(page);
    switch (message) {
    case gui::wm_initdialog:
        crash_mark_dlg("dp_virtual_wifi_stop-INIT");
        data = keep_data(page, l);
        center_window(nullptr, sheet_of_page(page));
        // Each stop wizard shows what is stored now: nothing of an earlier
        // run in this process counts as stored.
        stopping = stop_state();
        read_virtual_wifi_settings(stopping.ssid, stopping.password, stopping.autostart, &stopping.password_read);
        if (!stopping.autostart) gui::show_window(gui::get_dlg_item(page, id_vw_autostart), gui::sw_hide);
        return 1;
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h) return 0;
        switch (h->code) {
        case gui::psn_queryinitialfocus:
            set_result(page, reinterpret_cast<intptr_t>(gui::get_dlg_item(page, id_vw_autostart)));
            return 1;
        case gui::psn_setactive:
            set_active(page, data, "dp_virtual_wifi_stop-SETACTIVE", page_virtual_wifi_stop, stopping.message_title);
            set_result(page, 0);
            return 1;
        case gui::psn_wizfinish:
        case gui::psn_wiznext: return data ? stop_finish(page, *data) : 0;
        default: return 0;
        }
    }
    default: return 0;
    }
}

}  // namespace setup
