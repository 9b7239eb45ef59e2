// combo_list.cpp: a combo box's dropped list through the menu loop, which
// already takes the mouse and the keys on either screen.
#include "platform/gui/combo_list.h"

#include "platform/gui/menu.h"

namespace gui::detail {

int32_t drop_combo_list(hwnd combo, const std::vector<std::u16string>& items, int32_t current, point at)
{
    const hmenu menu = create_popup_menu();
    if (!menu) return -1;
    for (size_t i = 0; i < items.size(); ++i)
        append_menu_w(menu, int32_t(i) == current ? mf_checked : mf_string, i + 1, items[i].c_str());
    const int32_t chosen = track_popup_menu(menu, tpm_returncmd, at.x, at.y, 0, combo, nullptr);
    destroy_menu(menu);
    return chosen > 0 && size_t(chosen) <= items.size() ? chosen - 1 : -1;
}

}  // namespace gui::detail
