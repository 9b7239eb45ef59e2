// skin_window.h: the skinned status window as far as a skin's parse fills
// it: its drawing parameters, background and canvases, its elements with
// their bindings, the remote-mode fields and the error report; and the
// parser, skin_window::create.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dll/skin/canvas.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/skin_helper.h"

namespace skin {

class skin_error;

inline constexpr const char16_t* product_name = u"Korvalune";
inline constexpr int32_t display_key_count = 16;

// Variable codes beside the table's: none, a literal text, a literal number.
inline constexpr int32_t code_none = -1;
inline constexpr int32_t code_literal_text = -2;
inline constexpr int32_t code_literal_number = -3;

struct value_binding {
    int32_t literal_number = 0;
    int32_t code = code_none;
    std::unique_ptr<disp_element> element;
    std::u16string literal_text;
    std::u16string section;
};

class skin_window {
public:
    // helper: the host; this library's own when null (no host ini).
    explicit skin_window(std::u16string_view name, std::unique_ptr<skin_helper> host = nullptr);
    virtual ~skin_window();
    skin_window(const skin_window&) = delete;
    skin_window& operator=(const skin_window&) = delete;

    // Parses the skin file into the window. A file that does not open
    // leaves the window as it was; errors of the version, the window alpha,
    // the background and the main rectangle throw skin_error, every other
    // error is reported and the parse goes on.
    void create(std::u16string_view path);
    // "Error reading skin for <window>\n<message>" to the trace, and in a
    // warning box while error boxes are on.
    void report_error(const skin_error& e);

    draw_params params;
    canvas background;
    int32_t refresh_period = -1;
    int32_t fade_in_ms = 0, fade_out_ms = 0;
    int32_t fade_in_step = 1, fade_out_step = 1;
    canvas composition;
    canvas print_canvas;
    bool skin_timing = false;
    uint64_t timing_min = UINT64_MAX, timing_max = 0, timing_total = 0, timing_count = 0;
    rect main_rect;
    canvas delivery;
    uint32_t skin_crc = 0;
    bool layered_allowed = true;
    bool layered = false;   // the screen window's layered style
    std::array<disp_element*, display_key_count> display_keys{};
    std::array<std::u16string, display_key_count> display_key_sections;
    uint32_t repaint_interval_ms = 0;   // remote mode: the repaint limiter's interval
    std::u16string host_section;
    std::u16string window_name;
    std::u16string skin_name;
    cl::cached_ini* host_ini = nullptr;
    int32_t width = 0, height = 0;
    int32_t x_offset = 0, y_offset = 0;
    bool icon_mode = false;
    bool remote = false;
    bool read_main_rect = true;
    bool error_boxes = true;
    std::vector<value_binding> bindings;
    std::u16string skin_type;
    std::unique_ptr<skin_helper> helper;

private:
    void read_window_keys(skin_section& reader);
    void read_remote_keys(skin_section& reader);
    void clean_toggle_states();
    void read_elements(skin_section& reader, const std::vector<std::u16string>& sections);
    void bind_display_keys();
    // "toggle_" + skin name + the CRC in eight lower-case hex digits.
    std::u16string toggle_prefix() const;
};

}  // namespace skin
