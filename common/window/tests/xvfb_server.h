// xvfb_server.h: an Xvfb of a test suite's own on a free display, and the
// XTest connection of a case, for the suites that show windows on a real X
// server (each needs a process of its own: the display is chosen when the
// process first uses a window).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/gui/display.h"
#include "platform/gui/headless.h"
#include "platform/gui/window_system.h"

namespace window_test {

// An Xvfb on the first free display from a number of this process on; it
// ends with the suite, and with the test process if that dies first.
class xvfb_server {
public:
    bool start()
    {
        if (access("/usr/bin/Xvfb", X_OK) != 0) return false;
        for (int attempt = 0; attempt < 30; ++attempt) {
            const int number = 100 + (getpid() + attempt * 7) % 800;
            if (try_display(number)) {
                display = ":" + std::to_string(number);
                return true;
            }
        }
        return false;
    }
    void stop()
    {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~xvfb_server() { stop(); }

    std::string display;

private:
    // Xvfb writes the display number to -displayfd once it takes
    // connections; end of file without it means the display was taken.
    bool try_display(int number)
    {
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) return false;
        const pid_t child = fork();
        if (child == 0) {
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            const int fd = dup(ready[1]);   // without close-on-exec
            const std::string name = ":" + std::to_string(number), fd_text = std::to_string(fd);
            execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "1920x1080x24",
                  "-displayfd", fd_text.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        close(ready[1]);
        if (child < 0) {
            close(ready[0]);
            return false;
        }
        char text[16] = {};
        ssize_t n = 0;
        while (n >= 0 && n < ssize_t(sizeof text - 1)) {
            const ssize_t r = read(ready[0], text + n, sizeof text - 1 - size_t(n));
            if (r <= 0) break;
            n += r;
            if (std::strchr(text, '\n')) break;
        }
        close(ready[0]);
        if (std::atoi(text) == number && std::strchr(text, '\n')) {
            pid = child;
            return true;
        }
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
        return false;
    }

    pid_t pid = -1;
};

// The suite's server, started, with the process's windows pointed at it.
inline xvfb_server* start_suite_display()
{
    auto* server = new xvfb_server;
    if (!server->start()) return server;
    setenv("DISPLAY", server->display.c_str(), 1);
    setenv("KORVALUNE_GUI", "x11", 1);
    return server;
}

// Pixels of the screen that differ from what the window layer drew for a
// shown top-level window (-1 when the window or the shot is missing).
inline int differing_pixels(xcb_connection_t* x, xcb_window_t root, gui::hwnd window)
{
    gui::rect r;
    if (!gui::get_window_rect(window, &r)) return -1;
    const int w = gui::rect_width(r), h = gui::rect_height(r);
    xcb_get_image_reply_t* shot = xcb_get_image_reply(
        x, xcb_get_image(x, XCB_IMAGE_FORMAT_Z_PIXMAP, root, int16_t(r.left), int16_t(r.top), uint16_t(w), uint16_t(h),
                         ~0u),
        nullptr);
    if (!shot) return -1;
    const gui::screen_image canvas = gui::headless_window_image(window);
    int differ = -1;
    if (xcb_get_image_data_length(shot) == w * h * 4 && canvas.pixels.size() == size_t(w * h)) {
        differ = 0;
        const auto* screen = reinterpret_cast<const uint32_t*>(xcb_get_image_data(shot));
        for (size_t i = 0; i < canvas.pixels.size(); ++i)
            if ((screen[i] & 0xFFFFFF) != (canvas.pixels[i] & 0xFFFFFF)) ++differ;
    }
    free(shot);
    return differ;
}

// A case's connection to the server, for screenshots and XTest input.
struct x11_client {
    // Empty when connected; else why the case cannot run.
    std::string connect(const xvfb_server& server)
    {
        if (server.display.empty()) return "no Xvfb to start";
        if (std::string(gui::display_backend_name()) != "x11")
            return "the process chose its display before this suite (run the suite alone)";
        x = xcb_connect(server.display.c_str(), nullptr);
        if (xcb_connection_has_error(x)) return "no connection to the Xvfb";
        root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
        return "";
    }
    ~x11_client() { disconnect(x); }
    // Closes a connection once the server has done every request sent on
    // it: the server drops what it has not yet read of a closed
    // connection, and a button release dropped so leaves the button held
    // for the next case, whose press is then lost.
    static void disconnect(xcb_connection_t* c)
    {
        if (!c) return;
        if (!xcb_connection_has_error(c)) free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        xcb_disconnect(c);
    }
    void fake(uint8_t type, uint8_t detail, int16_t px = 0, int16_t py = 0)
    {
        xcb_test_fake_input(x, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, px, py,
                            0);
        xcb_flush(x);
    }
    // Runs the thread's messages through pump until done says so; false
    // when nothing arrived for 10 s.
    template <class Pump, class Done>
    static bool pump_until(Pump pump, Done done)
    {
        while (!done()) {
            if (!gui::wait_message(10000)) return false;
            pump();
        }
        return true;
    }

    xcb_connection_t* x = nullptr;
    xcb_window_t root = 0;
};

// A fixture on Base whose suite starts its own Xvfb and whose cases skip
// without one; client is the case's connection.
template <class Base>
class x11_fixture : public Base {
public:
    static void SetUpTestSuite() { server() = start_suite_display(); }
    static void TearDownTestSuite()
    {
        delete server();   // ends the Xvfb, also after failed cases
        server() = nullptr;
    }

protected:
    void SetUp() override
    {
        const std::string why = client.connect(*server());
        if (!why.empty()) GTEST_SKIP() << why;
    }
    static xvfb_server*& server()
    {
        static xvfb_server* s = nullptr;
        return s;
    }

    x11_client client;
};

}  // namespace window_test
