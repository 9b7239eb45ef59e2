// incompatible_software.h: the start-up's look for other vendors' products
// that the program has a hint for (a firewall recognised by its window and
// the module behind it, older security suites by their registry keys), and
// the process and window closing that the exit option uses.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/window_types.h"

namespace demon {

// (key, value) pairs, keys without regard to case: "class" and "title" are
// texts the window's class and title must contain, "modname" the file name
// of a module its process must have loaded, "ver_<Field>" a text that field
// of that module's version resource must contain.
using software_criteria = std::vector<std::pair<std::u16string, std::u16string>>;

const software_criteria& sygate_criteria();

// Once at start-up: schedules each hint 5 s ahead when its product is there
// and its counter in global.ini [programs] allows it.
void check_incompatible_software();
// Cancels the two scheduled hints, waiting for one that runs.
void cancel_incompatible_software_hints();

// True when a top-level window matches, its process has the module loaded
// and every "ver_" field of that module's version resource holds its text.
bool find_software_by_module(const software_criteria& criteria);

struct window_search {
    std::u16string class_name, title, module_name;
    bool found = false;         // a window matched class and title
    std::u16string module_path; // the matched module's full path
};
// The module path of the first window matching the search; empty for none.
std::u16string find_matching_window(window_search& search);
// The enumeration callback; false stops the enumeration.
bool match_process_window_proc(gui::hwnd window, gui::lparam search);

// Posts WM_CLOSE to a window of the class while one is there, looking again
// every 100 ms until wait_ms have passed (0: posts once). Non-zero when the
// last close message was posted.
int32_t post_close_to_class(const char16_t* class_name, uint32_t wait_ms);

// The menu action behind the firewall hint: remembers in global.ini
// [programs] sygate that it was shown, then shows the language key's text.
void show_sygate_hint(const char* key);

// The first step of the exit option: the program's pages in the HTML
// application host are asked to close and ended when they stay.
void close_hta_pages();

}  // namespace demon
