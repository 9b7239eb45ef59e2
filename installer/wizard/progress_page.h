// progress_page.h: the progress page, behind which the work thread of a
// wizard runs: its template, its procedure (start of the thread, the
// 30-second hint, the controlled cancel with its forced end) and the
// reports through which the work thread moves the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include "installer/wizard/page_template.h"
#include "installer/wizard/wizard_data.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/window_types.h"
#include "platform/win32/sync/thread.h"

namespace setup {

class wizard_sheet;

inline constexpr uint16_t id_task_text = 768, id_progress_bar = 769, id_page_icon = 770, id_hint_icon = 771,
                          id_hint_text = 772, id_wait_text = 773;

// The page's parameter and the work thread's only argument; the wizard
// loop keeps one per wizard type for the wizard run.
struct progress_context {
    win::handle thread = nullptr;
    uint32_t thread_id = 0;
    gui::hwnd page = nullptr;
    gui::hwnd task_text = nullptr;
    gui::hwnd progress_bar = nullptr;
    win::thread_start_routine thread_proc = nullptr;
    wizard_data* data = nullptr;
    gui::hicon icon = nullptr;

    // The page's state for this wizard run: the cancel event, a cancel
    // carried out (further Cancel clicks are ignored), the hint shown.
    win::handle cancel_event = nullptr;
    bool cancel_pending = false;
    bool hint_shown = false;
    // A thread the page has left behind (its handle kept for the wait at
    // the wizard's end), and one that a forced end gave up: its reports are
    // dropped from then on.
    win::handle left_thread = nullptr;
    std::atomic<uint32_t> given_up_thread{0};
};

// Builds the template (317 × 143) and adds the page with its header texts.
bool setup_progress_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                         cl::proppage_template& page_template, progress_context& context,
                         win::thread_start_routine thread_proc);
intptr_t dp_progress(gui::hwnd page, uint32_t message, gui::wparam w, gui::lparam l);
// Centres the control horizontally in the page, keeping its height, and
// shows it.
bool center_icon_in_page(gui::hwnd control, gui::hwnd page);

// The work thread's reports: the bar's position, the task text, a wizard
// button pressed. False (nothing done) once the page has given the calling
// thread up; the thread then stops.
bool progress_set_pos(progress_context& context, int32_t position);
bool progress_set_text(progress_context& context, std::u16string_view text);
bool progress_press_button(progress_context& context, uint32_t button);
bool progress_given_up(const progress_context& context);

// At the wizard's end: waits for a work thread that still runs; true when
// a thread was given up (the process must then end without running its
// static destructors, which that thread may still use).
bool end_work_thread(progress_context& context);

}  // namespace setup
