// message_box_indirect.h: MessageBoxIndirectW over the recorded message box
// of platform/win32/crash: the box's style (with its icon and foreground
// bits) is what the record shows, the answer is the recorder's.
#pragma once

#include <cstdint>

#include "platform/gui/window_types.h"

namespace gui {

inline constexpr uint32_t mb_ok = 0x0, mb_yesno = 0x4, mb_iconhand = 0x10, mb_iconquestion = 0x20,
                          mb_iconwarning = 0x30, mb_iconinformation = 0x40, mb_iconmask = 0x70,
                          mb_usericon = 0x80, mb_taskmodal = 0x2000, mb_setforeground = 0x10000;
inline constexpr int32_t idok = 1, idcancel = 2, idyes = 6, idno = 7;

// MSGBOXPARAMSW (80 bytes).
struct msgbox_params_w {
    uint32_t size = 80;
    hwnd owner = nullptr;
    hinstance instance = nullptr;
    const char16_t* text = nullptr;
    const char16_t* caption = nullptr;
    uint32_t style = 0;
    const char16_t* icon = nullptr;
    uintptr_t context_help_id = 0;
    void* callback = nullptr;
    uint32_t language_id = 0;
};
static_assert(sizeof(msgbox_params_w) == 80);

// 0 (with error_invalid_parameter) for a missing or mis-sized structure;
// else the button id the box answered.
int32_t message_box_indirect_w(const msgbox_params_w* params);

}  // namespace gui
