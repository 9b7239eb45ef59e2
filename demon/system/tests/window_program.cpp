// window_program.cpp: a program with one top-level window, standing in for
// the tray program in tests: "window_program CLASS MODE EVENT" makes a window
// of the class, sets the named event the test made, and answers WM_CLOSE by
// MODE: "close" ends the program, "ignore" keeps the window, "linger" closes
// the window but keeps running (its program file stays busy) until ended.
// A further word "--title=TEXT" gives the window that title.
#include <unistd.h>

#include <string>

#include "platform/gui/window_system.h"
#include "platform/machine/text.h"
#include "platform/win32/sync/event.h"

namespace {

std::string mode;

gui::lresult window_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_close) {
        if (mode == "ignore") return 0;
        gui::destroy_window(window);
        if (mode == "close") gui::post_quit_message(0);
        return 0;
    }
    return gui::def_window_proc_w(window, message, w, l);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    mode = argv[2];
    std::u16string class_name, event_name;
    machine::to_utf16(argv[1], class_name);
    machine::to_utf16(argv[3], event_name);
    std::u16string title = u"test window";
    for (int i = 4; i < argc; ++i)
        if (std::string(argv[i]).rfind("--title=", 0) == 0) machine::to_utf16(argv[i] + 8, title);
    gui::wnd_class_ex_w cls;
    cls.proc = window_proc;
    cls.class_name = class_name.c_str();
    gui::register_class_ex_w(&cls);
    if (!gui::create_window_ex_w(0, class_name.c_str(), title.c_str(), 0, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                                 nullptr))
        return 3;
    win::handle ready = win::open_event(win::event_modify_state, false, event_name.c_str());
    if (!ready || !win::set_event(ready)) return 4;
    gui::msg m;
    while (gui::get_message_w(&m, nullptr, 0, 0) > 0) gui::dispatch_message_w(&m);
    if (mode == "linger")
        for (;;) ::pause();
    return 0;
}
