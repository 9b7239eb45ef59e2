// tumo_monitor.cpp: Tumo's monitor window for the tests: a top-level window
// of the class "TUMOMON!" that answers the directory query by sending the
// reply window a WM_COPYDATA of the reply kind. Its words say what to send:
//   tumo_monitor PATH SIZE MARKER [NONUL]
// the path at the start of a 260-byte record, SIZE bytes of it sent, the
// marker 0xDEADBEEF at byte 256 when MARKER is 1, and with NONUL the text
// field filled with 'x' up to byte 256 behind the path, without a NUL. It
// runs until WM_CLOSE, or until it is ended.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gui/window_remote.h"
#include "platform/gui/window_system.h"

namespace {

uint8_t record[260];
uint32_t send_size = 260;

gui::lresult monitor_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_user + 3 && w == 0x4711) {
        gui::copy_data_struct data;
        data.data = 2069;
        data.size = send_size;
        data.bytes = record;
        gui::send_message_w(reinterpret_cast<gui::hwnd>(l), gui::wm_copydata, reinterpret_cast<gui::wparam>(window),
                            reinterpret_cast<gui::lparam>(&data));
        return 1;
    }
    if (message == gui::wm_close) {
        gui::post_quit_message(0);
        return 0;
    }
    return gui::def_window_proc_w(window, message, w, l);
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const std::string path = argv[1];
    send_size = uint32_t(std::strtoul(argv[2], nullptr, 10));
    if (send_size > sizeof record) return 2;
    if (argc > 4 && std::string(argv[4]) == "NONUL") std::memset(record, 'x', 256);
    std::memcpy(record, path.data(), std::min<size_t>(path.size(), 256));
    if (argc <= 4 && path.size() < 256) record[path.size()] = 0;
    if (std::string(argv[3]) == "1") {
        const uint32_t marker = 0xDEADBEEF;
        std::memcpy(record + 256, &marker, sizeof marker);
    }
    gui::wnd_class_ex_w cls;
    cls.proc = monitor_proc;
    cls.class_name = u"TUMOMON!";
    if (!gui::register_class_ex_w(&cls)) return 3;
    if (!gui::create_window_ex_w(0, u"TUMOMON!", u"Tumo", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr))
        return 4;
    gui::msg m;
    while (gui::get_message_w(&m, nullptr, 0, 0) > 0) gui::dispatch_message_w(&m);
    return 0;
}
