// skin_values.cpp: the status-values text and PNG snapshot of a status
// window, and the skin test with its script of made-up statistics.
#include "demon/actions/skin_values.h"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/digest/png.h"
#include "common/file/file_hnd.h"
#include "common/time/tick.h"
#include "common/timer/global_timers.h"
#include "demon/actions/tray_skin_host.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/messages/user_messages.h"
#include "dll/skin/canvas.h"
#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"

namespace demon {

// Set for the whole of run_skin_test: it turns true before the window is pointed at the made-up
// record and false only after the window's own record is back.
std::atomic<bool> skin_test_running{false};

namespace {

// Other processes may read, write and even delete the PNG while the window keeps its handle open
// between snapshots.
constexpr uint32_t png_share = cl::share_read_write | cl::share_delete;

// Collects "name:value" items with a comma between them, as in "open:0,rx_speed:10". Values go in
// as they are, without quotes or escapes.
class values_text {
public:
    // The comma goes before an item and only when text is already there, so neither end of the
    // result has a stray one. Characters are widened one by one, which suits the ASCII names and
    // decimal numbers passed here.
    void add(const char* name, const std::string& value)
    {
        if (!text.empty()) text += u',';
        for (const char* c = name; *c; ++c) text += char16_t(*c);
        text += u':';
        for (char c : value) text += char16_t(c);
    }
    // An empty value makes add write just "name:", and the UTF-16 text follows it unconverted.
    // Copying ends at the null or at capacity, so a name that fills its whole array needs no
    // terminator.
    void add_text(const std::string& name, const char16_t* value, size_t capacity)
    {
        add(name.c_str(), "");
        for (size_t i = 0; i < capacity && value[i]; ++i) text += value[i];
    }
    std::u16string text;
};

// The file-name part of a name from outside: nothing before the last
// separator may lead out of the user data folder.
std::u16string_view file_name_part(std::u16string_view name)
{
    // Backslash, slash and colon all count as separators: "..\\a\\b.png" and "C:b.png" both give
    // "b.png". The result is a view into the caller's characters, so they must outlive it.
    const size_t cut = name.find_last_of(u"\\/:");
    return cut == std::u16string_view::npos ? name : name.substr(cut + 1);
}

// Overwrites the open file in place: back to the start, encode, then cut. It leaves the handle
// open for the next snapshot.
void write_png_file(cl::file_hnd& file, const skin::canvas& picture)
{
    file.seek(0, 0);
    cl::png_writer w;
    cl::png_encode(w, file, picture.pixels, uint32_t(picture.width), picture.height, false);
    // Without this cut, a picture that encodes shorter than the one before would keep the old
    // file's tail behind its end.
    file.truncate();
}

// One row of the skin test's script: the speeds in percent and the ping
// time, and where not -1 the ping value, the slow rates and the connection
// count.
struct script_step {
    int32_t rx_speed, tx_speed, ping_time;
    // A row can stop early and leave these at -1. To set a later field alone, the ones before it
    // need an explicit -1, as in {88, 80, 300, -1, 2000, 5000, 4}, which leaves ping_val as it
    // was.
    int32_t ping_val = -1, tx_cps_slow = -1, rx_cps_slow = -1, tcp_cnt = -1;
};

const script_step skin_test_script[] = {
    {10, 5, 50},   {0, 28, 48},    {10, 75, 55},  {15, 100, 66},
    {43, 98, 120}, {60, 90, 150, 20},
    {75, 85, 210}, {88, 80, 300, -1, 2000, 5000, 4},
    {95, 90, 450}, {100, 95, 999, 80},
    {100, 95, 569}, {98, 60, 400, -1, 6000, 15000, 9},
    {90, 40, 300}, {80, 30, 250},
    {70, 20, 200, -1, 9000, 24000, 15}, {60, 15, 180},
    {50, 10, 160, 40}, {40, 35, 140},
    {30, 55, 120, -1, 13572, 35270, 22}, {25, 70, 100},
    {20, 85, 90},  {30, 100, 85},
    {45, 90, 80, 10}, {55, 70, 75},
    {65, 50, 70, -1, 8000, 20000, 12}, {75, 35, 68},
    {85, 25, 66},  {95, 15, 64},
    {80, 10, 62, -1, 3000, 9000, 6}, {60, 8, 60},
    {40, 6, 58},   {20, 4, 56, 2},
    {10, 2, 54},   {5, 1, 52, -1, 500, 1000, 2},
    {0, 0, 50},
};
static_assert(std::size(skin_test_script) == 35);

constexpr int32_t skin_test_passes = 4;
// One pass takes 35 * 200 + 1000 = 8000 ms, so the whole test lasts at least 300 + 4 * 8000 + 4000
// = 36300 ms.
constexpr uint32_t skin_test_start_ms = 300, skin_test_step_ms = 200, skin_test_pass_ms = 1000,
                   skin_test_end_ms = 4000;

// Both speeds and the ping time change with every row; the other fields hold their last value
// until a row names a new one. So the tcp_cnt of 4 from the 88 percent row lasts until the 98
// percent row sets 9. Zero counts as a value.
void apply(web::stat_info& r, const script_step& s)
{
    r.rx_speed = s.rx_speed;
    r.tx_speed = s.tx_speed;
    r.ping_time = s.ping_time;
    if (s.ping_val >= 0) r.ping_val = s.ping_val;
    if (s.tx_cps_slow >= 0) r.tx_cps_slow = s.tx_cps_slow;
    if (s.rx_cps_slow >= 0) r.rx_cps_slow = s.rx_cps_slow;
    if (s.tcp_cnt >= 0) r.tcp_cnt = s.tcp_cnt;
}

// The window's own record back, and its display refresh restarted when it
// was running (as the list's display-timer start does).
void point_at(skin::skin_window& w, web::stat_info* record)
{
    // The pointer changes under the lock that the display refresh holds while reading, so no
    // refresh sees it switch halfway. The record must stay alive for as long as the window points
    // at it.
    std::lock_guard<std::recursive_mutex> guard(w.window_lock);
    w.status = record;
}

void give_record_back(skin::skin_window& w, web::stat_info* own)
{
    // Nobody uses the refresh, so there is no timer to stop or restart and changing the pointer is
    // enough.
    if (w.refresh_users == 0) {
        point_at(w, own);
        return;
    }
    // The job is cancelled before window_lock is taken. A refresh needs that lock, so waiting for
    // one while holding it could block for good.
    if (--w.refresh_users == 0) cl::cancel_timer(&w.refresh_job, true);
    std::lock_guard<std::recursive_mutex> guard(w.window_lock);
    w.status = own;
    for (skin::value_binding& b : w.bindings) b.element->restart_timing();
    // Takes back the use given up above. With one user the count goes 1, 0, 1 and the timer is
    // added anew; with two it goes 2, 1, 2 and the timer simply runs on. A period of -1 or a
    // window being destroyed ends the test early, leaving count and timer alone. The job refers to
    // the window by reference, so it must be cancelled before the window goes.
    if (w.refresh_period != -1 && !w.destroying && w.refresh_users++ == 0)
        cl::add_timer(&cl::fast_timer, &w.refresh_job, [&w] { w.refresh_values(); }, uint64_t(w.refresh_period), 0);
}

}  // namespace

std::u16string status_values_text(skin::skin_window& window)
{
    // The pointer is read once, so the null check and all the values below concern the same
    // record.
    const web::stat_info* s = window.status;
    if (!s) return {};
    const web::stat_info& r = *s;
    values_text out;
    // Widening to 64 bits lets the small counters and the large byte totals share one path.
    auto d = [&](const char* name, int64_t v) { out.add(name, std::to_string(v)); };
    auto u = [&](const char* name, uint32_t v) { out.add(name, std::to_string(v)); };
    out.add("open", "0");
    d("rx_speed", r.rx_speed), d("tx_speed", r.tx_speed), d("rx_scale", r.rx_scale), d("tx_scale", r.tx_scale);
    d("curr_rx_scale", r.curr_rx_scale), d("curr_tx_scale", r.curr_tx_scale), d("cps", r.cps);
    d("rx_cps", r.rx_cps), d("tx_cps", r.tx_cps);
    d("rx_cnt", r.rx_cnt), d("tx_cnt", r.tx_cnt), d("rx_data_cnt", r.rx_data_cnt), d("tx_data_cnt", r.tx_data_cnt);
    d("rx_bytes", r.rx_bytes), d("tx_bytes", r.tx_bytes);
    d("ping_time", r.ping_time);
    d("tx_shape_fast", r.tx_shape_fast), d("tx_shape_slow", r.tx_shape_slow), d("rx_shape_slow", r.rx_shape_slow);
    d("tx_cps_slow", r.tx_cps_slow), d("rx_cps_slow", r.rx_cps_slow), d("tcp_cnt", r.tcp_cnt), d("ping_val", r.ping_val);
    // Two names differ from their fields here: tx_shape_level comes from tx_queue_level and
    // rx_shape_level from rx_rwin_reduce_level.
    d("tx_shape_level", r.tx_queue_level), d("rx_shape_level", r.rx_rwin_reduce_level), d("latency", r.latency);
    d("latency_mode", r.latency_mode), d("budget_level", r.budget_level), d("total_rx_speed", r.total_rx_speed);
    d("total_tx_speed", r.total_tx_speed);
    // Slots are numbered from 1 in the text: slots[0] gives slot1_name and slot1_speed.
    for (size_t i = 0; i < std::size(r.slots); ++i) {
        const std::string slot = "slot" + std::to_string(i + 1);
        out.add_text(slot + "_name", r.slots[i].name, std::size(r.slots[i].name));
        u((slot + "_speed").c_str(), r.slots[i].speed);
    }
    d("udp_cnt", r.udp_cnt), d("tcp_udp_cnt", r.tcp_udp_cnt);
    u("variance", r.variance), u("variance_index", r.variance_index);
    d("variance_certainty", r.variance_certainty), d("tx_shape_effect", r.tx_shape_effect);
    u("assert_count", r.assert_count);
    d("msg_avail", messages_available());
    // The message values come from the waiting user messages, not from the record. Kinds count
    // from 0 and names from 1, so kind 2 appears as msg3.
    for (int32_t kind = 0; kind < 8; ++kind) d(("msg" + std::to_string(kind + 1)).c_str(), message_kind_count(kind));
    d("perc_v6", r.perc_v6);
    return out.text;
}

std::u16string skin_status_values(int32_t index)
{
    // The shared pointer keeps the window alive while its text is built, even if the list drops it
    // meanwhile.
    const std::shared_ptr<skin::skin_window> w = status_window_holder(index).window;
    return w ? status_values_text(*w) : std::u16string();
}

std::u16string write_window_png(skin::skin_window& window, std::u16string_view name)
{
    skin::canvas picture;
    // Each part runs only if the one before succeeded, so an empty window asks for no bitmap. When
    // drawing fails, the path is still returned and a file already open keeps its former picture.
    const bool drawn = window.width > 0 && window.height > 0 && picture.create_dib(window.width, window.height) && picture.attach_dc();
    if (drawn) {
        window.compose(picture, skin::rect{0, 0, window.width, window.height}, false);
        // The composed pixels carry premultiplied alpha, while PNG stores straight alpha, so each
        // pixel is converted before encoding.
        for (size_t i = 0; i < picture.pixel_count(); ++i) picture.pixels[i] = skin::unpremultiply(picture.pixels[i]);
    }
    const std::u16string path = tray().user_dir + std::u16string(file_name_part(name));
    auto* host = dynamic_cast<tray_skin_host*>(window.helper.get());
    cl::file_hnd own;
    // With a tray host the handle belongs to the host and lasts between calls; without one a file
    // local to this call is used.
    cl::file_hnd& file = host ? host->png_file : own;
    // The file stays open with the window; another name is another file.
    if (host && host->png_path != path) file.close();
    // An open file is reused: a second snapshot under the same name skips this and is written over
    // the first. The path is remembered only after a successful open, so a failed one is tried
    // again by the next call.
    if (!file.is_open() && file.open(path, cl::open_write | cl::open_create | cl::open_truncate, png_share) && host)
        host->png_path = path;
    if (file.is_open() && drawn) write_png_file(file, picture);
    return path;
}

std::u16string port_skin_write_png(int32_t index, std::u16string_view name)
{
    if (name.empty()) return {};
    const std::shared_ptr<skin::skin_window> w = status_window_holder(index).window;
    return w ? write_window_png(*w, name) : std::u16string();
}

void simulate_status_step(web::stat_info& r)
{
    // Shared by all callers and kept between test runs. It flips on each call and yields the old
    // value, so the sent counters rise on every second step while the received ones rise on each.
    static std::atomic<bool> tx_turn{false};
    // Taken before the new rates are worked out, so cps shows the larger rate of the step before.
    r.cps = std::max(r.rx_cps, r.tx_cps);
    // Speeds are percentages of the scale: 95000 * 10 / 100 = 9500. Multiplying first keeps the
    // fraction from being lost in integer division.
    r.rx_cps = r.rx_scale * r.rx_speed / 100;
    r.tx_cps = r.tx_scale * r.tx_speed / 100;
    // A random 0 to 100 is added and the sum capped at 100, so with a speed of 0 to 100 the total
    // is never below the window's own.
    r.total_rx_speed = std::min(100, r.rx_speed + std::rand() % 101);
    r.total_tx_speed = std::min(100, r.tx_speed + std::rand() % 101);
    ++r.rx_cnt;
    ++r.rx_data_cnt;
    if (tx_turn.exchange(!tx_turn.load())) {
        ++r.tx_cnt;
        ++r.tx_data_cnt;
    }
    r.rx_bytes += int64_t(r.rx_speed) * 15;
    // Integer division drops the rest: a speed of 5 adds 1425 / 100 = 14 bytes.
    r.tx_bytes += int64_t(r.tx_speed) * 285 / 100;
}

void run_skin_test(const std::shared_ptr<skin::skin_window>& window)
{
    skin::skin_window& w = *window;
    skin_test_running = true;
    web::stat_info* const own = w.status;
    // This record lives on the stack while the window points at it, so give_record_back has to run
    // before the function returns.
    web::stat_info local{};
    local.rx_scale = 95000;
    local.tx_scale = 16000;
    point_at(w, &local);
    w.set_visible(true, true, false);
    std::srand(cl::tick_count());
    cl::sleep_ms(skin_test_start_ms);
    for (int32_t pass = 0; pass < skin_test_passes; ++pass) {
        for (const script_step& step : skin_test_script) {
            {
                // The display refresh reads the record under the same lock.
                std::lock_guard<std::recursive_mutex> guard(w.window_lock);
                // Both calls share one lock, so a refresh never pairs new speeds with old rates.
                // The sleep stays outside it to let refreshes in.
                apply(local, step);
                simulate_status_step(local);
            }
            cl::sleep_ms(skin_test_step_ms);
        }
        {
            std::lock_guard<std::recursive_mutex> guard(w.window_lock);
            // The script's first rows leave these fields alone, so without the reset the next pass
            // would open with values left from this one.
            local.tx_cps_slow = local.rx_cps_slow = local.ping_val = 0;
        }
        cl::sleep_ms(skin_test_pass_ms);
    }
    cl::sleep_ms(skin_test_end_ms);
    give_record_back(w, own);
    skin_test_running = false;
}

void skin_test_thread()
{
    // The lookup holds the list lock only while it takes the reference.
    const std::shared_ptr<skin::skin_window> first = status_window_holder(0).window;
    // The reference is held until the test ends, so the window outlives its removal from the list.
    // With no window the thread just ends.
    if (first) run_skin_test(first);
}

}  // namespace demon
