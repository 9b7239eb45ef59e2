// exterior_pages.cpp: the welcome and finish pages' procedures, the
// wizard's run, and the helpers of every page procedure.
#include "installer/wizard/exterior_pages.h"

#include <algorithm>
#include <initializer_list>

#include "common/dll/dll_cache.h"
#include "common/security/admin.h"
#include "common/shell/shell_open.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/dialog.h"
#include "platform/gui/shell_icons.h"
#include "platform/gui/window_system.h"

namespace setup {

namespace {

// Runs the wizard's two outer pages and the property sheet that holds all its pages. The add
// functions fill a template and pass the wizard_sheet as the page parameter; at wm_initdialog the
// page procedure puts that pointer in the dialog's user slot and reads it back on later messages.
// What a page shows is settled at psn_setactive, so the finish page can report a result that did
// not exist when it was added. Pages must be added before run(), and the wizard_sheet must stay at
// one address until run() returns. The icon and centring helpers also serve other pages.
wizard_sheet* wizard_of(gui::hwnd page)
{
    return reinterpret_cast<wizard_sheet*>(gui::get_window_long_ptr_w(page, gui::dwlp_user));
}

// At wm_initdialog the sheet passes the page's description in l, and its param is the
// wizard_sheet. Until this has run the user slot is empty and wizard_of gives null, which is why
// the page procedures test the pointer before using it.
void keep_wizard(gui::hwnd page, gui::lparam l)
{
    const auto* description = reinterpret_cast<const gui::prop_sheet_page_w*>(l);
    if (description) gui::set_window_long_ptr_w(page, gui::dwlp_user, description->param);
}

void show(gui::hwnd page, std::initializer_list<int32_t> ids, bool visible)
{
    for (int32_t id : ids) gui::show_window(gui::get_dlg_item(page, id), visible ? gui::sw_show : gui::sw_hide);
}

void set_image(gui::hwnd page, int32_t id, gui::hicon icon)
{
    gui::send_message_w(gui::get_dlg_item(page, id), gui::stm_setimage, gui::image_icon,
                        reinterpret_cast<gui::lparam>(icon));
}

void set_text(gui::hwnd page, int32_t id, const std::u16string& text)
{
    gui::set_window_text_w(gui::get_dlg_item(page, id), text.c_str());
}

// Posted, not sent: callers are inside psn_setactive, and the sheet should take up the button
// state after it has finished switching pages. Buttons whose flag is missing from flags are
// disabled, so 0 turns off both Back and Next.
void post_buttons(gui::hwnd page, uint32_t flags)
{
    gui::post_message_w(sheet_of_page(page), gui::psm_setwizbuttons, 0, gui::lparam(flags));
}

std::u16string ui_text(const char* key) { return cl::ml.get(key); }

}  // namespace

gui::hwnd sheet_of_page(gui::hwnd page) { return gui::get_parent(page); }

// Works by halving the difference of the two sizes and adding it to the reference's corner. On a
// screen 1920 wide, a window 503 wide gets x = 1417 >> 1 = 708. A window 3 wider than its
// reference gets -3 >> 1 = -2, where a division would give -1. Returns false, without moving
// anything, if a rectangle cannot be read.
bool center_window(gui::hwnd reference, gui::hwnd window)
{
    gui::rect r, w;
    if (reference) {
        if (!gui::get_window_rect(reference, &r)) return false;
    } else {
        r = {0, 0, gui::get_system_metrics(gui::sm_cxscreen), gui::get_system_metrics(gui::sm_cyscreen)};
    }
    if (!gui::get_window_rect(window, &w)) return false;
    // Shifts, not divisions: an odd negative difference rounds down.
    const int32_t x = r.left + ((gui::rect_width(r) - gui::rect_width(w)) >> 1);
    const int32_t y = r.top + ((gui::rect_height(r) - gui::rect_height(w)) >> 1);
    // The flags make the call ignore hwnd_top and the zero size, so stacking order and size stay
    // as they are. It also shows the window if it was hidden.
    return gui::set_window_pos(window, gui::hwnd_top, x, y, 0, 0,
                               gui::swp_nosize | gui::swp_nozorder | gui::swp_showwindow);
}

void load_user32_icon(user32_icons& icons)
{
    if (icons.loaded) return;
    // Set before the extraction, so that a failure counts as done and is not tried again for each
    // page.
    icons.loaded = true;
    // With no icon extracted, all eight handles go back to null while loaded stays true. Callers
    // then pass a null icon to their control.
    if (gui::extract_icon_ex_w(cl::system_dir() + u"USER32.DLL", 1, icons.large, icons.small, 4) == 0)
        icons = user32_icons{{}, {}, true};
}

// The set is shared by every caller in the process, so a page must not destroy a handle it took
// from here: the next page would get a dead one.
user32_icons& process_user32_icons()
{
    static user32_icons icons;
    load_user32_icon(icons);
    return icons;
}

// The controls do not take a copy of the font, so wizard.title_font has to outlive the page. The
// last argument, 0, asks for no immediate redraw.
void set_title_font(gui::hwnd page, const wizard_sheet& wizard, std::initializer_list<uint16_t> ids)
{
    for (uint16_t id : ids)
        gui::send_message_w(gui::get_dlg_item(page, id), gui::wm_setfont, reinterpret_cast<gui::wparam>(wizard.title_font),
                            0);
}

intptr_t dp_welcome_page(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l)
{
    wizard_sheet* wizard = wizard_of(page);
    switch (message) {
    case gui::wm_initdialog: {
        keep_wizard(page, l);
        // Read again because the lookup at the top of the procedure ran before the slot was
        // filled.
        wizard = wizard_of(page);
        if (!wizard) return 0;
        const gui::hwnd sheet = sheet_of_page(page);
        center_window(nullptr, sheet);
        set_title_font(page, *wizard, {id_title});
        // The language choice is filled only if the wizard has both a list and a place to store
        // the chosen id.
        if (wizard->language_id && wizard->languages) {
            gui::hwnd combo = gui::get_dlg_item(page, id_combo);
            for (const cl::ml_language& entry : wizard->languages->languages) {
                // The first id stands for the entry when it is compared and stored, so an entry
                // without ids cannot be chosen and is left out.
                if (entry.ids.empty()) continue;
                const bool current = entry.ids.front() == *wizard->language_id;
                // The current language is listed under the "language_local" text and not under its
                // entry's name. The selection handler has to allow for this, as it finds entries
                // by name.
                const std::u16string text = current ? ui_text("language_local") : entry.name;
                const gui::lresult index =
                    gui::send_message_w(combo, gui::cb_addstring, 0, reinterpret_cast<gui::lparam>(text.c_str()));
                // A negative index is the combo box's error answer. The index returned is used
                // instead of a count kept here, since skipped entries or sorting could make the
                // two differ.
                if (current && index >= 0) gui::send_message_w(combo, gui::cb_setcursel, gui::wparam(index), 0);
            }
        }
        set_image(page, id_note_icon, process_user32_icons().small[0]);
        if (wizard->big_icon)
            gui::send_message_w(sheet, gui::wm_seticon, gui::icon_big, reinterpret_cast<gui::lparam>(wizard->big_icon));
        if (wizard->small_icon)
            gui::send_message_w(sheet, gui::wm_seticon, gui::icon_small,
                                reinterpret_cast<gui::lparam>(wizard->small_icon));
        return 0;
    }
    case gui::wm_command: {
        // The high word of w is the notification code; anything but a changed selection is left to
        // the default handling.
        if (gui::hiword(w) != gui::cbn_selchange || !wizard || !wizard->language_id || !wizard->languages) return 0;
        char16_t buffer[256] = {};
        gui::get_window_text_w(gui::get_dlg_item(page, id_combo), buffer, 256);
        const std::u16string_view chosen = buffer;
        for (const cl::ml_language& entry : wizard->languages->languages) {
            // The entry is found by its displayed name, and the first match wins. The text for the
            // current language normally matches no name, so choosing it again changes nothing.
            if (entry.ids.empty() || entry.name != chosen) continue;
            // Same language as now: leaving here spares the user a pointless closing and
            // rebuilding of the wizard.
            if (entry.ids.front() == *wizard->language_id) break;
            *wizard->language_id = entry.ids.front();
            // The wizard closes and the wizard loop builds it again in the new language.
            gui::post_message_w(sheet_of_page(page), gui::psm_pressbutton, gui::psbtn_cancel, 0);
            break;
        }
        return 1;
    }
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h || !wizard) return 0;
        if (h->code == gui::psn_setactive) {
            // Checked on each activation. Next is offered if the user is an administrator or if
            // the wizard was given no warning to show.
            if (!wizard->has_admin_warning || cl::is_user_admin()) {
                post_buttons(page, gui::pswizb_next);
                return 1;
            }
            set_image(page, id_warning_icon, process_user32_icons().small[2]);
            // The warning takes the place of the normal text, so the two groups are switched
            // together.
            show(page, {id_body, id_note_icon, id_note}, false);
            show(page, {id_warning_icon, id_warning_text}, true);
            post_buttons(page, 0);   // the user can only cancel
            gui::message_beep(gui::mb_iconerror);
            return 1;
        }
        // nm_click is a link used with the mouse, nm_return the same link used with the keyboard;
        // both are handled alike.
        if (h->code != gui::nm_click && h->code != gui::nm_return) return 0;
        if (h->id == id_note) {
            if (!wizard->link_target.empty()) cl::open_url(wizard->link_target, true);
            return 1;
        }
        if (h->id == id_translator) {
            // The message box takes the sheet's own caption, cut to its first 127 characters.
            const std::u16string caption = gui::window_text(sheet_of_page(page)).substr(0, 127);
            gui::message_box_w(sheet_of_page(page), ui_text("translator_msg").c_str(), caption.c_str(), 0);
            return 0;
        }
        if (h->id == id_language_link && !wizard->language_link.empty()) cl::open_url(wizard->language_link, true);
        return 0;
    }
    default: return 0;
    }
}

// The control ids are shared with the welcome page but name other controls here: id_language_link
// and id_warning_text take icons, and id_combo takes the failure subtitle. Check the finish
// template before changing an id.
intptr_t dp_finish_page(gui::hwnd page, uint32_t message, gui::wparam, gui::lparam l)
{
    wizard_sheet* wizard = wizard_of(page);
    switch (message) {
    case gui::wm_initdialog:
        keep_wizard(page, l);
        // id_translator gets the title font too, because on failure it is shown in place of
        // id_title.
        if (wizard_sheet* kept = wizard_of(page)) set_title_font(page, *kept, {id_title, id_translator});
        return 0;
    case gui::wm_notify: {
        const auto* h = reinterpret_cast<const gui::nmhdr*>(l);
        if (!h || !wizard) return 0;
        const size_t boxes = wizard->checkboxes ? wizard->checkboxes->size() : 0;
        switch (h->code) {
        case gui::psn_setactive: {
            // A failed run that still needs a restart also gets an enabled Finish button; only a
            // failure without one leaves it disabled.
            post_buttons(page, (wizard->success || wizard->reboot_needed) ? gui::pswizb_finish
                                                                          : gui::pswizb_disabledfinish);
            if (wizard->finish_text) set_text(page, id_body, *wizard->finish_text);
            if (wizard->success) {
                if (wizard->success_link_text && !wizard->success_link_text->empty()) {
                    set_text(page, id_note, *wizard->success_link_text);
                    show(page, {id_note}, true);
                }
                for (size_t i = 0; i < boxes; ++i) {
                    const finish_checkbox& box = (*wizard->checkboxes)[i];
                    // Box i belongs to the control id_first_checkbox + i, so the template must
                    // number its checkboxes in the order of the vector.
                    gui::hwnd control = gui::get_dlg_item(page, int32_t(id_first_checkbox + i));
                    gui::show_window(control, box.visible ? gui::sw_show : gui::sw_hide);
                    if (box.visible)
                        gui::send_message_w(control, gui::bm_setcheck, box.checked ? gui::bst_checked : 0, 0);
                }
            } else {
                show(page, {id_title}, false);
                set_image(page, id_language_link, process_user32_icons().large[2]);
                show(page, {id_language_link, id_translator}, true);
                set_text(page, id_combo, wizard->failure_subtitle);
                set_text(page, id_warning_icon, u"");
                if (wizard->failure_link_text && !wizard->failure_link_text->empty()) {
                    set_text(page, id_note, *wizard->failure_link_text);
                    show(page, {id_note}, true);
                }
                // After a failure no box is offered, whatever its visible member says.
                for (size_t i = 0; i < boxes; ++i) show(page, {int32_t(id_first_checkbox + i)}, false);
                gui::message_beep(gui::mb_iconerror);
            }
            // Comes after both branches, because a restart can be needed after success and after
            // failure alike; the hint is added to what they set up.
            if (wizard->reboot_needed) {
                set_image(page, id_warning_text, process_user32_icons().small[0]);
                show(page, {id_warning_icon}, false);
                show(page, {id_warning_text, id_note_icon}, true);
            }
            return 1;
        }
        case gui::psn_wizfinish:
            // Copies the boxes back for the code that acts on them after run(). Hidden boxes are
            // read as well: psn_setactive gives them no check mark, so they come back unchecked
            // even if their default was checked.
            for (size_t i = 0; i < boxes; ++i)
                (*wizard->checkboxes)[i].checked =
                    gui::send_message_w(gui::get_dlg_item(page, int32_t(id_first_checkbox + i)), gui::bm_getcheck, 0,
                                        0) == gui::bst_checked;
            return 0;
        // A dialog procedure hands its answer to the sheet through dwlp_msgresult. Zero means that
        // the sheet picks the control with the first focus itself.
        case gui::psn_queryinitialfocus: gui::set_window_long_ptr_w(page, gui::dwlp_msgresult, 0); return 1;
        case gui::nm_click:
        case gui::nm_return: {
            if (h->id != id_note) return 0;
            // Chosen by the same success flag that chose the link's text at psn_setactive, so text
            // and target belong together.
            const std::u16string* target = wizard->success ? wizard->success_link_target : wizard->failure_link_target;
            if (target && !target->empty()) cl::open_url(*target, true);
            return 1;
        }
        default: return 0;
        }
    }
    default: return 0;
    }
}

bool wizard_sheet::add_welcome_page(cl::ml_language_list* language_list, const char16_t* title,
                                    const char16_t* body, const char16_t* note, const char16_t* note_link,
                                    const char16_t* lang_link, uint16_t* language, const char16_t* admin_warning)
{
    fill_welcome_template(language_list, title, body, note, note_link, lang_link, language, admin_warning);
    return add_page(false, true, welcome_template, dp_welcome_page, reinterpret_cast<gui::lparam>(this), nullptr,
                    nullptr);
}

// The finish text, link strings and checkboxes are read through pointers when the page comes up,
// not now. The caller may fill them while the wizard runs, but must keep them alive until run()
// returns.
bool wizard_sheet::add_finish_page(const char16_t* title, const char16_t* subtitle, const char16_t* closing,
                                   const char16_t* fail_title, const char16_t* fail_subtitle,
                                   const std::u16string* finish, const char16_t* restart,
                                   const std::u16string* ok_link_text, const std::u16string* ok_link_target,
                                   const std::u16string* fail_link_text, const std::u16string* fail_link_target,
                                   std::vector<finish_checkbox>* boxes)
{
    fill_finish_template(title, subtitle, closing, fail_title, fail_subtitle, finish, restart, ok_link_text,
                         ok_link_target, fail_link_text, fail_link_target, boxes);
    return add_page(false, true, finish_template, dp_finish_page, reinterpret_cast<gui::lparam>(this), nullptr,
                    nullptr);
}

int wizard_sheet::run()
{
    if (pages.empty()) return 0;
    std::vector<gui::hpropsheetpage> handles;
    // The sheet destroys the page handles when it closes, so they are taken out of the member
    // first. A second run() without new pages then returns 0 at once instead of using dead
    // handles.
    handles.swap(pages);
    gui::prop_sheet_header_w header;
    header.flags = gui::psh_wizard97;
    if (header_bitmap) {
        // psh_usehbmheader tells the sheet that the field holds a bitmap handle and not a resource
        // name. A handle takes precedence over header_name.
        header.flags |= gui::psh_header | gui::psh_usehbmheader;
        header.header = header_bitmap;
    } else if (header_name) {
        header.flags |= gui::psh_header;
    }
    if (watermark_bitmap) {
        header.flags |= gui::psh_watermark | gui::psh_usehbmwatermark;
        header.watermark = watermark_bitmap;
    } else if (watermark_name) {
        header.flags |= gui::psh_watermark;
    }
    header.page_count = uint32_t(handles.size());
    header.pages = handles.data();
    return int(gui::property_sheet_w(&header));
}

}  // namespace setup
