// dialog_driver.h: a test's hand on modal dialogs: a function called on the
// dialog's thread whenever its modal loop is idle (it reads the controls and
// presses buttons by id), the answers to message boxes, and a bound on how
// long a driven dialog may stay open.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/gui/window_types.h"

namespace gui {

struct dialog_box_question {
    std::u16string text, caption;
    uint32_t type = 0;
};

// idle: called with the innermost modal dialog while the driver is on.
// box: the answer to each message box that a dialog procedure shows.
// ending: called with a modal dialog and its end value once it has ended,
// before its window goes (its controls can still be read).
// A driven dialog still open after limit_ms of the platform clock ends
// with -1 (dialog_driver_timed_out then tells).
void dialog_driver_start(std::function<void(hwnd dialog)> idle,
                         std::function<int32_t(const dialog_box_question&)> box,
                         std::function<void(hwnd dialog, intptr_t result)> ending = {}, uint32_t limit_ms = 30000);
void dialog_driver_finish();
bool dialog_driver_timed_out();

// The dialog's title and its control's text, position (progress bars) and
// class; empty or 0 when there is none.
std::u16string dialog_title(hwnd dialog);
std::u16string dialog_control_text(hwnd dialog, int32_t id);
int32_t dialog_control_position(hwnd dialog, int32_t id);
std::u16string dialog_control_class(hwnd dialog, int32_t id);
// A click on the dialog's button: its WM_COMMAND reaches the procedure.
bool dialog_press(hwnd dialog, int32_t id);

}  // namespace gui

namespace gui::detail {

// True while a test drives dialogs: dialogs that need a user show then on
// the headless screen too.
bool dialog_driver_on();

}  // namespace gui::detail
