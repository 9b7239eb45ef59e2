// skin_window.h: the skinned status window: a library window whose pixels
// are the skin's background with its elements on top; the parse that fills
// it (skin_window::create), the value pass from a status record, the
// composition and painting on screen or for a remote host, the mouse for
// the elements, element actions by section name and the error report.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/timer/base_timer.h"
#include "common/window/window.h"
#include "dll/skin/canvas.h"
#include "dll/skin/disp_element.h"
#include "dll/skin/failed_skins.h"
#include "dll/skin/skin_helper.h"

namespace web {
struct stat_info;
}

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

// Element actions of do_element_action.
inline constexpr int32_t action_toggle = 0;
inline constexpr int32_t action_enable = 1;
inline constexpr int32_t action_disable = 2;
inline constexpr int32_t action_alpha = 3;

// Calls fn with each piece of a comma-separated list, trimmed of white space.
void for_each_name(std::u16string_view names, const std::function<void(const std::u16string&)>& fn);

// Built-in skins, tried in this order when the requested file is missing:
// the path below the skins folder and the lowest OS version (major × 100 +
// minor) that uses it.
struct builtin_skin {
    const char16_t* path;
    uint32_t lowest_version;
};
inline constexpr builtin_skin builtin_skins[] = {
        {u"metro_skin\\net_light.ini", 1000}, {u"metro_skin\\net.ini", 602},
        {u"ta_insight_skin\\net.ini", 601},   {u"traffic_analysis_skin\\net.ini", 601},
        {u"liquid_crystal_skin\\net.ini", 0}, {u"ta_icon_skin\\icon.ini", 0},
        {u"icon_skin\\icon.ini", 0},          {u"default_skin\\net.ini", 0},
};

// One axis of a glide: the coordinate runs from start to target,
// accelerating, then braking at the distance its acceleration took.
struct glide_axis {
    int32_t start = 0, target = 0;
    float position = 0, direction = 0;
    float max_velocity = 0, velocity = 0;   // pixels per step
    float accel_distance = 0;               // the braking point
    float step = 20.0f, duration = 320.0f;  // ms
};

// Process-wide visibility state of the skin windows: the user hid them
// directly (the visibility check then brings none back), and the last
// answer of a full-screen test.
extern std::atomic<bool> skins_user_hidden;
extern std::atomic<bool> fullscreen_present;

class skin_window : public cl::window {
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

    // Loads a skin into this new window: path (a relative one below the
    // host's skins folder), else the host's [host] "skinfile", else the
    // first built-in skin whose file exists; sets topmost, click-through and
    // auto-hide, restores the position and stores the path in "skinfile"
    // (a remote window stores nothing).
    // self holds this window (handed to the host's arrangement). False when
    // no skin file was found, the parse failed, or it failed before and no
    // file it read changed since (for a host that keeps known failures).
    bool load(std::u16string_view path, const std::shared_ptr<skin_window>& self);
    // A request to show or hide: automatic from the auto-hide logic,
    // periodic from the visibility check; a user's request has both false.
    void set_visible(bool show, bool automatic, bool periodic);
    void start_fade(bool show, bool activate);
    // One 25 ms step of the fade in or out.
    void fade_step(bool show);
    void show_window(int32_t show_command, bool activate);
    // One more or one fewer user of the value refresh job, which runs
    // while any is left; a start restarts the elements' timing.
    void start_display();
    void stop_display();
    // The 1000 ms job of a shown window: hides it over a full-screen
    // application and brings it back (with auto-hide) when that goes.
    void visibility_check();
    bool fullscreen_app_in_front();
    // The position under [host] Name + "_window_rel" and per monitor size.
    void save_position();
    void restore_position(const std::shared_ptr<skin_window>& self);
    void on_drag_end() override;
    // Shows or hides the window through the show and hide logic: automatic
    // for the driver's wish, not automatic for the user's.
    void open(bool show, bool automatic);

    // Moves the window to (x, y) in 20 ms steps on the "fast" timer; a
    // glide already running is replaced.
    void glide_to(int32_t x, int32_t y);
    // One step of both axes; the last one moves the window to the target
    // and ends the job.
    void glide_step();
    // Stops a running glide and waits for a step that runs.
    void stop_glide();
    // Click-through on: the mouse goes through the window (at 75 % while
    // the host's setting is automatic); off: the window takes it at 100 %.
    void set_click_through(bool on);
    // The automatic click-through's test of one tick with the cursor at p.
    void hover_alpha(gui::point p);

    // The screen window of a skin on screen: a popup tool window of the
    // background's size, layered while the elements allow it, owned by the
    // host's owner window. Off screen (remote mode) there is none.
    bool create_screen_window();
    // One value pass from the status source; callers hold the window lock.
    void update_values();
    // The value refresh job: a value pass under the window lock.
    void refresh_values();
    // names: section names separated by commas. Toggles and enables store
    // their result in the host ini when store is set.
    void do_element_action(std::u16string_view names, bool store, int32_t action, int32_t value);
    // The first binding of a section name without regard to case; null
    // when none.
    value_binding* find_element(std::u16string_view name);
    // Background and elements of the rectangle into target.
    void compose(canvas& target, const rect& area, bool printable_only);
    // An element's rectangle invalidated without erasing.
    void invalidate_area(const rect& area);
    // A file the parse is about to read on which the loading of the whole
    // skin depends (the skin file, the background's pictures).
    void note_file_read(std::u16string_view file) { files_read.push_back(stamp_of(file)); }

    gui::lresult wnd_proc(uint32_t message, gui::wparam w, gui::lparam l) override;
    // True when no element handled the event.
    bool on_mouse(int32_t x, int32_t y, int32_t kind) override;
    void paint() override;
    // Hides the window as the user asked (minimising, a double click where
    // no element answers).
    virtual void hide_by_user();

    // Guards the bindings while values are set, elements paint and display
    // keys are taken; the same thread may take it again (an element's
    // invalidation repaints an off-screen window at once).
    std::recursive_mutex window_lock;
    web::stat_info* status = nullptr;
    int32_t fade_alpha = -1;   // -1: no fade running
    std::atomic<bool> destroying{false};   // read by jobs on the timer threads
    cl::timer_handle refresh_job{nullptr}, fade_job{nullptr}, hide_job{nullptr}, visibility_job{nullptr},
        invalidate_job{nullptr}, glide_job{nullptr};
    // Written by glide_to and the glide step only; glide_to stops the job
    // before it writes.
    glide_axis glide_x, glide_y;
    // Click-through: the mode last applied, whether the window lets the
    // mouse through now, and the automatic mode's count of ticks the cursor
    // rested on it.
    bool click_through_on = false;
    bool transparent = false;
    int32_t hover_count = 0;
    std::u16string tooltip;   // the last text given to the tooltip
    bool auto_hide = false;   // [All] "autohide": takes part in automatic showing and hiding
    bool fade_activate = false;
    bool fullscreen_hidden = false;   // the visibility check's last full-screen state
    std::atomic<int32_t> refresh_users{0};   // users of the value refresh job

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
    bool icon_key = false;   // [All] "icon": shown as a notification-area icon
    bool remote = false;
    bool read_main_rect = true;
    bool error_boxes = true;
    std::vector<value_binding> bindings;
    std::vector<file_stamp> files_read;   // by the last load, as the load found them
    std::u16string skin_type;
    std::unique_ptr<skin_helper> helper;

private:
    // The constant alpha of the window: the effective alpha while it is
    // meant to be shown, else 0; a running fade's alpha within that.
    uint8_t window_alpha();
    // The main rectangle in straight alpha to the host.
    void deliver_remote(uint8_t alpha);
    void take_display_keys();
    void read_window_keys(skin_section& reader);
    void read_remote_keys(skin_section& reader);
    void clean_toggle_states();
    void read_elements(skin_section& reader, const std::vector<std::u16string>& sections);
    void bind_display_keys();
    // Remote mode: the limiter runs the paint, which takes pending keys.
    void bind_remote_repaint();
    // "toggle_" + skin name + the CRC in eight lower-case hex digits.
    std::u16string toggle_prefix() const;
};

}  // namespace skin
