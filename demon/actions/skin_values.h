// skin_values.h: the status values of a status window as one text and its
// picture as a PNG file (for the settings pages), and the skin test that
// animates the first window with made-up statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace skin {
class skin_window;
}
namespace web {
struct stat_info;
}

namespace demon {

// True while the skin test runs (the main menu greys its item).
extern std::atomic<bool> skin_test_running;

// "open:0,rx_speed:…" with every skin variable of the window's record;
// empty without a record.
std::u16string status_values_text(skin::skin_window& window);
// The same for the window at a list position; empty without a window.
std::u16string skin_status_values(int32_t index);

// The window's picture in straight alpha as a PNG file in the user data
// folder, under the file-name part of name; the file stays open with the
// window and is opened anew when the name changes. Returns the path (also
// when the file could not be opened).
std::u16string write_window_png(skin::skin_window& window, std::u16string_view name);
// The same for the window at a list position; empty without a name or a
// window.
std::u16string port_skin_write_png(int32_t index, std::u16string_view name);

// One step of made-up statistics in the record.
void simulate_status_step(web::stat_info& r);
// The skin test on a window: four passes of the script over a local
// record, then the window's own record and display refresh back.
void run_skin_test(const std::shared_ptr<skin::skin_window>& window);
// The body of the skin test thread: the first status window, if any.
void skin_test_thread();

}  // namespace demon
