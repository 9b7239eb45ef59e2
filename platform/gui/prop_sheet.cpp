// prop_sheet.cpp: property-sheet pages and the Wizard 97 sheet: its window
// with the Back, Next, Finish and Cancel buttons, the header area, the page
// changes with their notifications, its modal loop, and the test driver
// that plays a script of user actions on the headless screen.
#include "platform/gui/prop_sheet.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <thread>

#include "platform/gui/dialog_driver.h"
#include "platform/gui/folder_browser.h"
#include "platform/gui/window_state.h"
#include "platform/gui/window_system.h"
#include "platform/gui/wizard_driver.h"

namespace gui {

// Builds property-sheet pages and runs them as a modal wizard. property_sheet_w makes the sheet
// window, enters its state in the sheets map where sheet_proc finds it, and loops until the sheet
// is marked as ended. Buttons go through press, which asks the current page by notification and
// has activate create and show the next one. Under the wizard driver, the loop plays a script step
// when the queue is empty and records snapshots. Once the header is accepted, property_sheet_w
// owns the page objects and deletes them on each return.
hpropsheetpage create_property_sheet_page_w(const prop_sheet_page_w* page)
{
    if (!page || page->size < sizeof(prop_sheet_page_w) || !page->dialog_template || !page->proc) return nullptr;
    auto* p = new (std::nothrow) prop_sheet_page_object;
    if (!p) return nullptr;
    p->description = *page;
    if ((page->flags & psp_useheadertitle) && page->header_title) p->header_title = page->header_title;
    if ((page->flags & psp_useheadersubtitle) && page->header_subtitle) p->header_subtitle = page->header_subtitle;
    // The titles now live in the object's own strings, so the copied pointers are cleared and
    // cannot outlast the caller's texts. The other pointers in the description, such as the
    // template, are still the caller's and must stay valid while the page is in use.
    p->description.header_title = nullptr;
    p->description.header_subtitle = nullptr;
    return p;
}

// For pages that were never handed to a sheet: property_sheet_w deletes the ones it was given, and
// a second delete would be an error.
bool destroy_property_sheet_page(hpropsheetpage page)
{
    if (!page) return false;
    delete page;
    return true;
}

namespace {

// Sheet geometry in pixels: pages of 317 × 193 dialog units at the pages'
// font, the header band of interior pages, the button row below.
constexpr int32_t page_width = 317 * 6 / 4, page_height = 193 * 13 / 8;
constexpr int32_t header_height = 58, button_row = 40;
constexpr int32_t id_header_title = 12330, id_header_subtitle = 12331;

struct sheet_page {
    hpropsheetpage object = nullptr;
    hwnd dialog = nullptr;
};

// Lives on the stack of property_sheet_w for the length of its loop. current stays -1 until a page
// accepts activation, and result stays -1 if none does.
struct sheet_state {
    hwnd window = nullptr;
    hinstance instance = nullptr;
    std::vector<sheet_page> pages;
    int32_t current = -1;
    bool ended = false;
    intptr_t result = -1;
    intptr_t restart = 0;   // id_psrestartwindows or id_psrebootsystem when a page asked
};

// next and next_answer are cursors into the script and the box answers; they move separately, as
// one step may open several boxes or none.
struct driver_state {
    std::mutex lock;
    bool active = false;
    std::vector<wizard_action> script;
    size_t next = 0;
    std::vector<int32_t> answers;
    size_t next_answer = 0;
    bool folder_pending = false;   // a browse step's answer for the browser it opens
    std::u16string folder_answer;
    wizard_transcript transcript;
};

driver_state& driver()
{
    static driver_state d;
    return d;
}

std::mutex sheets_lock;
// Points at the states of running property_sheet_w calls. An entry is added after the window is
// made and erased before it is destroyed, so messages sent during creation and destruction find no
// state, and sheet_proc has to cope with null.
std::map<hwnd, sheet_state*> sheets;

sheet_state* sheet_of(hwnd window)
{
    std::lock_guard<std::mutex> guard(sheets_lock);
    auto it = sheets.find(window);
    return it == sheets.end() ? nullptr : it->second;
}

hwnd child(hwnd sheet, int32_t id) { return get_dlg_item(sheet, id); }

// Sends a notification to a page and reads its message result.
intptr_t notify_page(sheet_state& s, hwnd page, uint32_t code)
{
    // Cleared first, so a page that sets no result reads as 0, which means agreement, and not as
    // its answer to an earlier notification.
    set_window_long_ptr_w(page, dwlp_msgresult, 0);
    psh_notify n;
    n.header = {s.window, 0, code};
    send_message_w(page, wm_notify, 0, reinterpret_cast<lparam>(&n));
    return get_window_long_ptr_w(page, dwlp_msgresult);
}

void show_header(sheet_state& s, int32_t index)
{
    const bool exterior = (s.pages[size_t(index)].object->description.flags & psp_hideheader) != 0;
    for (int32_t id : {id_header_title, id_header_subtitle, id_header_divider})
        show_window(child(s.window, id), exterior ? sw_hide : sw_show);
}

// Activates the first page from index on that accepts, going by step.
bool activate(sheet_state& s, int32_t index, int32_t step)
{
    // A page that refuses is skipped in the direction of travel: going forward from 0, if 1
    // refuses, 2 is tried. Running off either end returns false and leaves current as it was.
    for (int32_t i = index; i >= 0 && size_t(i) < s.pages.size(); i += step) {
        sheet_page& p = s.pages[size_t(i)];
        const prop_sheet_page_w& d = p.object->description;
        const bool exterior = (d.flags & psp_hideheader) != 0;
        // A page's dialog is made on the first visit and kept, so what the user entered is still
        // there on coming back. A failed creation counts as a refusal and is tried again on the
        // next visit.
        if (!p.dialog) {
            p.dialog = detail::create_page_dialog(s.instance, d.dialog_template, s.window, d.proc,
                                                  reinterpret_cast<lparam>(&p.object->description));
            if (!p.dialog) continue;
            // Interior pages start at y = 59, under the header band and its divider; exterior
            // pages have no header and start at 0.
            set_window_pos(p.dialog, hwnd_top, 0, exterior ? 0 : header_height + 1, 0, 0, swp_nosize | swp_nozorder);
        }
        // The header's parts as this page has them, before the page is
        // told: it may change them while it becomes active.
        show_header(s, i);
        // The old page is still current and visible at this point, but the header already shows
        // the candidate's parts. That is why press calls show_header again when no page accepts.
        if (notify_page(s, p.dialog, psn_setactive) == -1) continue;
        if (s.current >= 0 && s.current != i) show_window(s.pages[size_t(s.current)].dialog, sw_hide);
        s.current = i;
        // The sheet's caption is the page's.
        const std::u16string caption = window_text(p.dialog);
        // A page without a caption leaves the sheet's caption as the previous page set it.
        if (!caption.empty()) set_window_text_w(s.window, caption.c_str());
        set_window_text_w(child(s.window, id_header_title), p.object->header_title.c_str());
        set_window_text_w(child(s.window, id_header_subtitle), p.object->header_subtitle.c_str());
        show_window(p.dialog, sw_show);
        notify_page(s, p.dialog, psn_queryinitialfocus);
        return true;
    }
    return false;
}

void end_sheet(sheet_state& s, intptr_t result)
{
    s.ended = true;
    // A restart request replaces the result of Finish and also of Cancel, since both are 0 or
    // more. A result of -1 is passed on, so the failure stays visible to the caller.
    s.result = result >= 0 && s.restart ? s.restart : result;
}

// A wizard button, pressed by the user or by PSM_PRESSBUTTON.
void press(sheet_state& s, uint32_t button)
{
    if (s.current < 0) return;
    hwnd page = s.pages[size_t(s.current)].dialog;
    switch (button) {
    case psbtn_back:
    case psbtn_next: {
        const bool forward = button == psbtn_next;
        // A result of -1 keeps the page. Other values are not read as a page to jump to: the move
        // goes to the nearest neighbour that accepts.
        if (notify_page(s, page, forward ? psn_wiznext : psn_wizback) == -1) return;
        if (notify_page(s, page, psn_killactive) != 0) return;
        const int32_t from = s.current;
        // No neighbour accepted, but the page was already told it is losing activation. Its header
        // is put back and it is told again that it is active; the answer to that is not looked at.
        if (!activate(s, from + (forward ? 1 : -1), forward ? 1 : -1)) {
            show_header(s, from);
            notify_page(s, page, psn_setactive);
        }
        return;
    }
    case psbtn_finish:
        // A nonzero result keeps the sheet open, here and for Cancel below, which gives the page
        // the last word.
        if (notify_page(s, page, psn_wizfinish) != 0) return;
        end_sheet(s, 1);
        return;
    case psbtn_cancel:
        if (notify_page(s, page, psn_querycancel) != 0) return;
        end_sheet(s, 0);
        return;
    default: return;
    }
}

void set_buttons(sheet_state& s, uint32_t flags)
{
    enable_window(child(s.window, id_back), (flags & pswizb_back) != 0);
    // Next and Finish share one place in the button row, so exactly one of them is shown. The
    // disabled-finish flag alone shows Finish greyed, because the enabling below looks at the
    // plain finish flag.
    const bool finish = (flags & (pswizb_finish | pswizb_disabledfinish)) != 0;
    show_window(child(s.window, id_next), finish ? sw_hide : sw_show);
    show_window(child(s.window, id_finish), finish ? sw_show : sw_hide);
    enable_window(child(s.window, id_next), (flags & pswizb_next) != 0);
    enable_window(child(s.window, id_finish), (flags & pswizb_finish) != 0);
}

lresult sheet_proc(hwnd window, uint32_t message, wparam w, lparam l)
{
    sheet_state* s = sheet_of(window);
    switch (message) {
    case psm_setwizbuttons:
        if (s) set_buttons(*s, uint32_t(l));
        return 0;
    case psm_pressbutton:
        if (s) press(*s, uint32_t(w));
        return 0;
    case psm_restartwindows:
        // A reboot request outranks a restart request, whichever comes first.
        if (s && s->restart != id_psrebootsystem) s->restart = id_psrestartwindows;
        return 0;
    case psm_rebootsystem:
        if (s) s->restart = id_psrebootsystem;
        return 0;
    case wm_command: {
        if (!s || hiword(w) != bn_clicked) return 0;
        const int32_t id = loword(w);
        if (id == id_back) press(*s, psbtn_back);
        if (id == id_next) press(*s, psbtn_next);
        if (id == id_finish) press(*s, psbtn_finish);
        if (id == id_cancel) press(*s, psbtn_cancel);
        return 0;
    }
    case wm_close:
        // Closing the window acts as Cancel, so the page can refuse it. The window is not
        // destroyed here: property_sheet_w does that after its loop.
        if (s) press(*s, psbtn_cancel);
        return 0;
    case wm_seticon: return 0;
    case wm_paint: detail::paint_dialog_window(window); return 0;
    default: {
        // Texts of the sheet window itself (its caption).
        auto proc = reinterpret_cast<wnd_proc>(get_class_long_ptr_w(child(window, id_cancel), gclp_wndproc));
        // Caption texts go to the window procedure of the Cancel button's class, called with the
        // sheet's own handle. Without such a procedure the answer is 0.
        if (message == wm_settext || message == wm_gettext || message == wm_gettextlength)
            return proc ? proc(window, message, w, l) : 0;
        return def_window_proc_w(window, message, w, l);
    }
    }
}

hwnd make_control(hwnd sheet, const char16_t* cls, const char16_t* text, uint32_t style, rect r, int32_t id)
{
    hwnd c = create_window_ex_w(0, cls, text, ws_child | style, r.left, r.top, r.right - r.left, r.bottom - r.top,
                                sheet, reinterpret_cast<hmenu>(uintptr_t(id)), nullptr, nullptr);
    if (c) detail::register_dialog_window(c, id, cls, text);
    return c;
}

hwnd make_sheet(sheet_state& s, const prop_sheet_header_w& h)
{
    detail::register_dialog_classes();
    static std::once_flag once;
    // The class is registered once per process, however many sheets are opened.
    std::call_once(once, [] {
        wnd_class_ex_w cls;
        cls.proc = sheet_proc;
        cls.class_name = u"#32770_wizard";
        cls.wnd_extra = 24;
        register_class_ex_w(&cls);
    });
    // With pages of 475 by 313 pixels after integer division, the sheet is 475 wide and 313 + 1 +
    // 40 = 354 high.
    const int32_t width = page_width, height = page_height + 1 + button_row;
    hwnd w = create_window_ex_w(0, u"#32770_wizard", h.caption ? h.caption : u"", ws_popup | 0x00C80000, 0, 0, width,
                                height, h.parent, nullptr, h.instance, nullptr);
    if (!w) return nullptr;
    detail::register_dialog_window(w, 0, u"#32770", h.caption ? h.caption : u"");
    s.window = w;
    const int32_t row = page_height + 1;
    make_control(w, u"Static", u"", ws_visible, {8, page_height, width - 8, page_height + 1}, id_bottom_divider);
    make_control(w, u"Static", u"", ws_visible, {0, header_height, width, header_height + 1}, id_header_divider);
    make_control(w, u"Static", u"", ws_visible, {22, 8, width - 70, 24}, id_header_title);
    make_control(w, u"Static", u"", ws_visible, {38, 26, width - 70, 56}, id_header_subtitle);
    // The row starts at 314, so the buttons span 323 to 346. Across, Back takes 215 to 290, Next
    // 290 to 365 and Cancel 380 to 455.
    const int32_t top = row + 9, bottom = row + 32;
    make_control(w, u"Button", u"< Back", ws_visible | ws_tabstop, {width - 260, top, width - 185, bottom}, id_back);
    make_control(w, u"Button", u"Next >", ws_visible | ws_tabstop, {width - 185, top, width - 110, bottom}, id_next);
    // Made without ws_visible because it lies exactly over Next; set_buttons swaps the two.
    make_control(w, u"Button", u"Finish", ws_tabstop, {width - 185, top, width - 110, bottom}, id_finish);
    make_control(w, u"Button", u"Cancel", ws_visible | ws_tabstop, {width - 95, top, width - 20, bottom}, id_cancel);
    return w;
}

// Driver: message boxes by the script's answers.
bool answer_box(hwnd, const char16_t* text, const char16_t* caption, uint32_t type, int32_t& answer)
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    // Answers are used in order, one for each box. When they run out the box is left unanswered
    // here and is not put in the transcript.
    if (!d.active || d.next_answer >= d.answers.size()) return false;
    answer = d.answers[d.next_answer++];
    d.transcript.boxes.push_back({text ? text : u"", caption ? caption : u"", type, answer});
    return true;
}

void record(sheet_state& s)
{
    // Taken before the lock, so that the window calls behind the snapshot do not run while the
    // driver is locked.
    page_snapshot snap = wizard_snapshot(s.window);
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    d.transcript.steps.push_back(std::move(snap));
}

bool driver_active()
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.active;
}

// Takes the next script step on an idle sheet; false when none is left.
bool driver_step(sheet_state& s)
{
    wizard_action action;
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.next >= d.script.size()) return false;
        // Copied, so that the conditions and calls of the script run without the lock and may use
        // the driver themselves.
        action = d.script[d.next];
    }
    if (action.k == wizard_action::kind::wait_until) {
        // Bounded: the sheet keeps taking messages meanwhile.
        static std::chrono::steady_clock::time_point waiting_since;
        // A wait spans many calls, because each poll returns to the modal loop so that messages
        // keep flowing. The step index tells a new wait, which starts its own clock, from one
        // already under way.
        static size_t waiting_step = SIZE_MAX;
        driver_state& d = driver();
        size_t step;
        {
            std::lock_guard<std::mutex> guard(d.lock);
            step = d.next;
        }
        if (waiting_step != step) {
            waiting_step = step;
            waiting_since = std::chrono::steady_clock::now();
        }
        if (!action.condition()) {
            // Returning true while waiting keeps the sheet open. After 60 seconds the script is
            // moved to its end, and the false below makes property_sheet_w close the sheet with
            // -1.
            if (std::chrono::steady_clock::now() - waiting_since < std::chrono::seconds(60)) {
                wait_message(5);
                return true;
            }
            std::lock_guard<std::mutex> guard(d.lock);
            d.transcript.wait_failed = true;
            d.next = d.script.size();
            return false;
        }
        waiting_step = SIZE_MAX;
        std::lock_guard<std::mutex> guard(d.lock);
        ++d.next;
        return true;
    }
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        // Moved on before the action runs: a click may open a nested sheet whose loop also plays
        // this script, and it must go on with the following step, not repeat this one.
        ++d.next;
    }
    // Call steps leave no snapshot in the transcript, and neither do waits.
    if (action.k == wizard_action::kind::call) {
        action.run();
        return true;
    }
    // Recorded before the action, so the transcript shows the sheet as the user would see it when
    // deciding on this step.
    record(s);
    hwnd page = s.current >= 0 ? s.pages[size_t(s.current)].dialog : nullptr;
    switch (action.k) {
    case wizard_action::kind::press: {
        hwnd button = child(s.window, action.id);
        // A hidden or disabled button is passed over without an error, and the step is used up all
        // the same; the snapshot just recorded shows why nothing happened.
        if (button && is_window_visible(button) && is_window_enabled(button)) send_message_w(button, bm_click, 0, 0);
        break;
    }
    case wizard_action::kind::tick: {
        hwnd c = page ? get_dlg_item(page, action.id) : nullptr;
        if (c && is_window_visible(c)) send_message_w(c, bm_click, 0, 0);
        break;
    }
    case wizard_action::kind::browse: {
        hwnd c = page ? get_dlg_item(page, action.id) : nullptr;
        if (!c || !is_window_visible(c)) break;
        {
            driver_state& d = driver();
            std::lock_guard<std::mutex> guard(d.lock);
            // Set before the click because the click is sent: the page's handler calls
            // folder_browser_dialog before send_message_w returns. The lock is released first,
            // since that function takes it too.
            d.folder_pending = true;
            d.folder_answer = action.text;
        }
        send_message_w(c, bm_click, 0, 0);
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        // Cleared in case the click opened no browser, so that a later one does not pick up this
        // answer.
        d.folder_pending = false;
        break;
    }
    case wizard_action::kind::choose: {
        hwnd c = page ? get_dlg_item(page, action.id) : nullptr;
        if (!c) break;
        const lresult count = send_message_w(c, cb_getcount, 0, 0);
        for (lresult i = 0; i < count; ++i) {
            // One unit more than the reported length, for the NUL that the control writes; it is
            // cut off again before the comparison.
            std::u16string text(size_t(send_message_w(c, cb_getlbtextlen, wparam(i), 0)) + 1, u'\0');
            send_message_w(c, cb_getlbtext, wparam(i), reinterpret_cast<lparam>(text.data()));
            text.resize(text.size() - 1);
            if (text == action.text) {
                send_message_w(c, cb_setcursel, wparam(i), 0);
                // Setting the selection by message does not notify the parent, so the page is sent
                // the change a user's choice would cause, with the control id in the low half and
                // the code in the high half.
                send_message_w(page, wm_command, wparam(uint32_t(action.id) | cbn_selchange << 16),
                               reinterpret_cast<lparam>(c));
                break;
            }
        }
        break;
    }
    case wizard_action::kind::click_link: {
        hwnd c = page ? get_dlg_item(page, action.id) : nullptr;
        // A click on a link notifies its page (NM_CLICK).
        if (c && is_window_visible(c)) send_message_w(c, bm_click, 0, 0);
        break;
    }
    default: break;
    }
    return true;
}

}  // namespace

intptr_t property_sheet_w(const prop_sheet_header_w* header)
{
    if (!header || header->size < sizeof(prop_sheet_header_w)) return -1;
    // A null page array counts as empty, whatever page_count says.
    std::vector<hpropsheetpage> objects(header->pages, header->pages + (header->pages ? header->page_count : 0));
    auto release = [&] {
        for (hpropsheetpage p : objects) destroy_property_sheet_page(p);
    };
    const bool scripted = driver_active();
    // With neither a script nor a screen nobody could press a button and the loop would not end,
    // so the sheet is refused at once.
    if (objects.empty() || (!scripted && !detail::backend_active())) {
        release();
        return -1;
    }
    sheet_state s;
    s.instance = header->instance;
    for (hpropsheetpage p : objects) s.pages.push_back({p, nullptr});
    if (!make_sheet(s, *header)) {
        release();
        return -1;
    }
    {
        std::lock_guard<std::mutex> guard(sheets_lock);
        sheets[s.window] = &s;
    }
    if (scripted) detail::set_message_box_answerer(answer_box);
    // A start page past the end is clamped to the last one: 5 with three pages opens index 2. If
    // no page from there on accepts, the loop is skipped and the result remains -1.
    if (activate(s, int32_t(std::min<uintptr_t>(header->start_page, s.pages.size() - 1)), 1)) {
        // Shown after the first page is active, so the sheet does not appear empty.
        show_window(s.window, sw_show);
        while (!s.ended) {
            post_due_timers();
            msg m;
            if (peek_message_w(&m, nullptr, 0, 0, pm_remove)) {
                if (m.message == wm_quit) {
                    post_quit_message(int32_t(m.w));
                    // A quit closes the sheet with the result of Cancel, but without asking the
                    // page.
                    end_sheet(s, 0);
                    break;
                }
                translate_message(&m);
                dispatch_message_w(&m);
                continue;
            }
            // A step is played only when the queue is empty, so the messages caused by the step
            // before have been handled by then.
            if (scripted) {
                // The script ended while the sheet was still open: its last state is recorded and
                // the caller gets -1.
                if (!driver_step(s)) {
                    record(s);
                    driver_state& d = driver();
                    std::lock_guard<std::mutex> guard(d.lock);
                    d.transcript.script_ran_out = true;
                    end_sheet(s, -1);
                }
                continue;
            }
            wait_message(20);
        }
        // The final state of a sheet that a button or a quit ended; a script that ran out has
        // already recorded its own above.
        if (scripted && !driver().transcript.script_ran_out) record(s);
    }
    if (scripted) detail::set_message_box_answerer(nullptr);
    {
        std::lock_guard<std::mutex> guard(sheets_lock);
        // Erased before the window is destroyed, so that sheet_proc no longer reaches the state
        // during destruction.
        sheets.erase(s.window);
    }
    destroy_window(s.window);
    // Last, because the page dialogs were created with pointers to the descriptions inside these
    // objects.
    release();
    return s.result;
}

void wizard_driver_start(std::vector<wizard_action> script, std::vector<int32_t> box_answers)
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = true;
    d.script = std::move(script);
    d.next = 0;
    d.answers = std::move(box_answers);
    d.next_answer = 0;
    // The cursors and the transcript start afresh, so nothing of an earlier script carries over.
    d.transcript = {};
}

wizard_transcript wizard_driver_finish()
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = false;
    d.script.clear();
    return std::move(d.transcript);
}

bool folder_browser_dialog(hwnd owner, std::u16string_view title, std::u16string& folder)
{
    bool scripted = false;
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        // Taken once: a second browser opened by the same click does not get this answer. An empty
        // answer stands for a cancelled browser, whose title is still recorded.
        if (d.active && d.folder_pending) {
            d.folder_pending = false;
            d.transcript.browser_titles.emplace_back(title);
            if (d.folder_answer.empty()) return false;
            folder = d.folder_answer;
            return true;
        }
        scripted = d.active;
    }
    // A screen with a user shows the browser, and so does the headless
    // screen for a test that drives dialogs; a wizard script without a
    // browse step, or nobody at all, leaves nobody to choose.
    if (!detail::backend_active() && (scripted || !detail::dialog_driver_on())) return false;
    return detail::run_folder_browser(owner, title, folder);
}

page_snapshot wizard_snapshot(hwnd sheet)
{
    page_snapshot snap;
    sheet_state* s = sheet_of(sheet);
    if (!s) return snap;
    snap.page = s->current;
    snap.header_title = window_text(child(sheet, id_header_title));
    snap.header_subtitle = window_text(child(sheet, id_header_subtitle));
    // On an exterior page the header controls are hidden but may still hold texts, so the snapshot
    // reports them as empty.
    if (s->current >= 0 && !is_window_visible(child(sheet, id_header_title))) {
        snap.header_title.clear();
        snap.header_subtitle.clear();
    }
    // Usable means visible and enabled, so Next reports false both when greyed and when Finish has
    // taken its place.
    auto usable = [&](int32_t id) {
        hwnd b = child(sheet, id);
        return b && is_window_visible(b) && is_window_enabled(b);
    };
    snap.back = usable(id_back);
    snap.next = usable(id_next);
    snap.finish = usable(id_finish);
    snap.cancel = usable(id_cancel);
    // Before a first page is active there are no controls to list, and the snapshot carries page
    // -1.
    if (s->current < 0) return snap;
    for (const detail::dialog_child& c : detail::dialog_children(s->pages[size_t(s->current)].dialog)) {
        detail::control_view v;
        // Children that cannot be read as controls are left out, so a position in the list need
        // not match the order of the children.
        if (!detail::read_control(c.window, v)) continue;
        snap.controls.push_back({c.id, v.class_name, v.text, is_window_visible(c.window), is_window_enabled(c.window),
                                 v.check, v.position, v.image});
    }
    return snap;
}

}  // namespace gui
