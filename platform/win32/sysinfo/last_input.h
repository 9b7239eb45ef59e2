// last_input.h: GetLastInputInfo: the tick count of the user's last
// keyboard or mouse input, as the window layer reports its input.
#pragma once

#include <cstdint>

namespace win {

struct lastinputinfo {
    uint32_t size = sizeof(lastinputinfo);
    uint32_t time = 0;   // get_tick_count at the last input
};

// False with error_invalid_parameter unless the size is set. Before any
// input the time is 0: the machine start.
bool get_last_input_info(lastinputinfo* info);
// The window layer calls this for each input it delivers (injected input
// of the headless back end, the idle time of the display's server).
void note_user_input(uint32_t tick);

}  // namespace win
