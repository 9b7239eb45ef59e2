// msgbox.cpp: the tray program's message boxes through MessageBoxIndirectW.
#include "demon/menu/msgbox.h"

#include "common/system/system_helpers.h"
#include "platform/gui/message_box_indirect.h"

namespace demon {

// Shows message boxes under the object's caption: show first calls default_title, which fills an
// empty caption, and that caption then stays for later boxes.
void msgbox::default_title()
{
    if (caption.empty()) caption = cl::own_module_path();
}

int msgbox::show(gui::hwnd owner, const char16_t* text, uint32_t style, const char16_t* icon)
{
    default_title();
    gui::msgbox_params_w params;
    params.owner = owner;
    params.instance = cl::main_module_handle();
    params.text = text;
    params.caption = caption.c_str();
    params.style = style | gui::mb_setforeground;
    if (icon) {
        // MB_USERICON lies within the icon mask, so the old icon bits are cleared before it is
        // set.
        params.style = (params.style & ~gui::mb_iconmask) | gui::mb_usericon;
        params.icon = icon;
    }
    return gui::message_box_indirect_w(&params);
}

}  // namespace demon
