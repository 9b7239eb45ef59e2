// taskbar_icon.h: an icon in the taskbar's notification area with its
// images and tip, re-added when the shell starts again, whose mouse
// notifications arrive as a message of its owner window; and the message
// hook that lets other objects see a window's messages first.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/gui/window_types.h"

namespace cl {

class window;

class msg_hook {
public:
    // Sets handled when it consumed the message; the answer is then the
    // message's result.
    virtual gui::lresult handle(uint32_t message, gui::wparam w, gui::lparam l, bool& handled) = 0;
    virtual ~msg_hook() = default;

    window* owner = nullptr;   // the window whose hook table holds this hook
};

class taskbar_icon : public msg_hook {
public:
    taskbar_icon();
    ~taskbar_icon() override;
    taskbar_icon(const taskbar_icon&) = delete;
    taskbar_icon& operator=(const taskbar_icon&) = delete;

    gui::lresult handle(uint32_t message, gui::wparam w, gui::lparam l, bool& handled) override;
    // The icon's mouse notifications: w is the icon id, l the mouse message.
    virtual void on_mousemove(gui::wparam w, gui::lparam l) {}
    virtual void on_lbuttondown(gui::wparam w, gui::lparam l) {}
    virtual void on_lbuttonup(gui::wparam w, gui::lparam l) {}
    virtual void on_rbuttondown(gui::wparam w, gui::lparam l) {}
    virtual void on_lbuttondblclk(gui::wparam w, gui::lparam l) {}

    // Binds the icon to its owner window with count empty image slots; the
    // icon shows with the first set_icon.
    void create(window* owner_window, const char16_t* title_text, uint32_t image_count);
    // index -1 removes the icon; an index below count shows that image.
    // Without force an index equal to the current image does nothing.
    void set_icon(int32_t index, bool force);
    void update_tip();

    gui::notify_icon_data_w icon_data;
    std::unique_ptr<gui::hicon[]> images;   // the creator fills and owns the icons
    uint32_t count = 0;
    int32_t current_image = -1;              // -1 while not in the notification area
    window* icon_owner = nullptr;
    bool tip_on = true;
    bool readd_pending = false;
    std::u16string title;

private:
    bool shell_call(uint32_t message, uint32_t flags);
};

// The number of the registered message "TaskbarCreated" (0 before the first
// icon is created).
uint32_t taskbar_created_message();

}  // namespace cl
#endif
