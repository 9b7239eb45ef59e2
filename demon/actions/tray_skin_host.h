// tray_skin_host.h: what the tray program adds to the skin engine's host of
// a status window: its active area with actions, the user-message
// variables, and the window's PNG snapshot file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/file/file_hnd.h"
#include "dll/skin/skin_helper.h"

namespace demon {

class tray_skin_host : public skin::tu_skin_helper {
public:
    using tu_skin_helper::tu_skin_helper;
    // The active area of the tray program (speed_disp_activearea).
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window& window) override;
    // msg_avail and msg1 … msg8 from the user messages; a refresh of
    // msg_avail by a window that takes clicks marks the indicator seen.
    int32_t message_variable(skin::skin_window& window, int32_t index) override;

    // The window's PNG snapshot: the open file and the path it names.
    cl::file_hnd png_file;
    std::u16string png_path;
};

}  // namespace demon
