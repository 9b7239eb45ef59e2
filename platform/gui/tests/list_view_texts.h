// list_view_texts.h: the texts of a list view's rows in order, as a test
// reads them back through LVM_GETITEMTEXTW.
#pragma once

#include <string>
#include <vector>

#include "platform/gui/dialog.h"
#include "platform/gui/window_system.h"

inline std::vector<std::u16string> list_view_texts(gui::hwnd list)
{
    std::vector<std::u16string> out;
    const intptr_t count = gui::send_message_w(list, gui::lvm_getitemcount, 0, 0);
    for (intptr_t i = 0; i < count; ++i) {
        char16_t text[260] = {};
        gui::lv_item_w item;
        item.text = text;
        item.text_max = 260;
        gui::send_message_w(list, gui::lvm_getitemtextw, gui::wparam(i), reinterpret_cast<gui::lparam>(&item));
        out.emplace_back(text);
    }
    return out;
}
