// modal_dialog.cpp: the modal loop of dialogs from in-memory templates
// (DialogBoxIndirectParamW) and the test driver that acts on them.
#include <mutex>

#include "platform/gui/dialog.h"
#include "platform/gui/dialog_driver.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"

namespace gui {

namespace {

// Runs a dialog built from an in-memory template until it ends, and lets a test driver act on it
// meanwhile. One locked driver_state holds the driver's callbacks: dialog_driver_start fills it
// and installs answer_box for message boxes, the modal loop calls idle when the message queue is
// empty and ending just before the dialog is destroyed, and dialog_driver_finish clears it.
// Callbacks are copied under the lock and called after its release, so they can use the driver
// functions without a deadlock.
struct driver_state {
    std::mutex lock;
    bool active = false;
    bool timed_out = false;
    uint32_t limit_ms = 0;
    std::function<void(hwnd)> idle;
    std::function<int32_t(const dialog_box_question&)> box;
    std::function<void(hwnd, intptr_t)> ending;
};

driver_state& driver()
{
    static driver_state d;
    return d;
}

// Returns false and leaves answer untouched when no driver is active or it gave no box callback.
// Null texts reach the callback as empty strings.
bool answer_box(hwnd, const char16_t* text, const char16_t* caption, uint32_t type, int32_t& answer)
{
    std::function<int32_t(const dialog_box_question&)> box;
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        if (!d.active || !d.box) return false;
        box = d.box;
    }
    answer = box({text ? text : u"", caption ? caption : u"", type});
    return true;
}

}  // namespace

intptr_t dialog_box_indirect_param_w(hinstance instance, const void* dialog_template, hwnd owner, dlg_proc proc,
                                     lparam param)
{
    // An owner that was already disabled stays so afterwards; otherwise an inner dialog would
    // re-enable a window that an outer modal dialog still blocks.
    const bool owner_was_enabled = owner && is_window_enabled(owner);
    if (owner_was_enabled) enable_window(owner, false);
    hwnd dialog = detail::create_modal_dialog(instance, dialog_template, owner, proc, param);
    if (!dialog) {
        if (owner_was_enabled) enable_window(owner, true);
        return -1;
    }
    const uint64_t started = win::get_tick_count64();
    intptr_t result = 0;
    while (!detail::modal_dialog_ended(dialog, result)) {
        // Due timers are posted before the queue is read, so the peek below can pick them up in
        // the same round.
        post_due_timers();
        msg m;
        if (peek_message_w(&m, nullptr, 0, 0, pm_remove)) {
            if (m.message == wm_quit) {
                // The quit belongs to the thread's outer loop.
                post_quit_message(int32_t(m.w));
                break;
            }
            translate_message(&m);
            dispatch_message_w(&m);
            continue;
        }
        std::function<void(hwnd)> idle;
        uint32_t limit = 0;
        {
            driver_state& d = driver();
            std::lock_guard<std::mutex> guard(d.lock);
            if (d.active) {
                idle = d.idle;
                limit = d.limit_ms;
            }
        }
        if (idle) {
            // The limit counts from the start of the loop, not from the last activity, and is
            // looked at only when the queue is empty and an idle callback is set. With a limit of
            // 1000, the first idle round more than 1000 ms after the start ends the dialog with
            // -1.
            if (win::get_tick_count64() - started > limit) {
                std::lock_guard<std::mutex> guard(driver().lock);
                driver().timed_out = true;
                result = -1;
                break;
            }
            idle(dialog);
            // The callback may have ended the dialog, for example through dialog_press, so this is
            // checked again before waiting.
            if (detail::modal_dialog_ended(dialog, result)) break;
            wait_message(5);
            continue;
        }
        wait_message(20);
    }
    std::function<void(hwnd, intptr_t)> ending;
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        if (d.active) ending = d.ending;
    }
    // Called while the dialog still exists and its owner is still disabled, so the callback can
    // read the final state of the controls.
    if (ending) ending(dialog, result);
    // The owner is enabled before the dialog goes away: a disabled window could not take over the
    // activation that the dialog gives up.
    if (owner_was_enabled) enable_window(owner, true);
    destroy_window(dialog);
    return result;
}

void dialog_driver_start(std::function<void(hwnd dialog)> idle,
                         std::function<int32_t(const dialog_box_question&)> box,
                         std::function<void(hwnd dialog, intptr_t result)> ending, uint32_t limit_ms)
{
    {
        driver_state& d = driver();
        std::lock_guard<std::mutex> guard(d.lock);
        d.active = true;
        // Reset here and not in dialog_driver_finish, so a test can still ask about the timeout
        // after finishing the driver.
        d.timed_out = false;
        d.limit_ms = limit_ms;
        d.idle = std::move(idle);
        d.box = std::move(box);
        d.ending = std::move(ending);
    }
    detail::set_message_box_answerer(answer_box);
}

bool detail::dialog_driver_on()
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.active;
}

void dialog_driver_finish()
{
    detail::set_message_box_answerer(nullptr);
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    d.active = false;
    d.idle = nullptr;
    d.box = nullptr;
    d.ending = nullptr;
}

bool dialog_driver_timed_out()
{
    driver_state& d = driver();
    std::lock_guard<std::mutex> guard(d.lock);
    return d.timed_out;
}

std::u16string dialog_title(hwnd dialog) { return window_text(dialog); }

std::u16string dialog_control_text(hwnd dialog, int32_t id)
{
    hwnd c = get_dlg_item(dialog, id);
    return c ? window_text(c) : std::u16string();
}

int32_t dialog_control_position(hwnd dialog, int32_t id)
{
    hwnd c = get_dlg_item(dialog, id);
    // A missing control also gives 0, so the caller cannot tell it from a bar at its start.
    return c ? int32_t(send_message_w(c, pbm_getpos, 0, 0)) : 0;
}

std::u16string dialog_control_class(hwnd dialog, int32_t id)
{
    detail::control_view v;
    hwnd c = get_dlg_item(dialog, id);
    return c && detail::read_control(c, v) ? v.class_name : std::u16string();
}

bool dialog_press(hwnd dialog, int32_t id)
{
    hwnd c = get_dlg_item(dialog, id);
    if (!c || !is_window_enabled(c)) return false;
    // The click is sent, not posted: the dialog's handler has run by the time this returns. A
    // missing or disabled control is refused above, as a user could not press it.
    send_message_w(c, bm_click, 0, 0);
    return true;
}

}  // namespace gui
