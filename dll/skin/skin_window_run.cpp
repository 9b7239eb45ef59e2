// skin_window_run.cpp: a loaded skin at work: the screen window, value
// passes from the status record, composition and painting (on screen, as an
// icon or for a remote host), the mouse for the elements, element actions
// and the window messages.
#include <algorithm>
#include <cstring>

#include "common/clock/hrtime.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/strutil/edit.h"
#include "common/timer/global_timers.h"
#include "dll/skin/remote_host.h"
#include "dll/skin/skin_window.h"
#include "dll/web/status_record.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/win32/sync/time.h"

namespace skin {

namespace {

// Feeds a loaded skin from the status record, draws it and answers its mouse and window messages.
// update_values turns each binding's code into a number or text for its element; invalidate_area
// asks for a repaint, and paint composes background and elements into composition before sending
// it to the screen, an icon or the remote picture. The order of bindings is the stacking order:
// compose paints forward and on_mouse asks backward, so the element on top answers first.
// refresh_values, compose and take_display_keys hold window_lock while they work on the elements.
constexpr uint32_t wm_erasebkgnd = 0x0014;
constexpr uint32_t wm_command = 0x0111;
constexpr gui::wparam size_minimized = 1;

constexpr int32_t message_variable_first = 59;   // msg_avail, then msg1 … msg8

// Value codes by their source in the status record.
enum class source { none, value, value64, text };

// One value on its way to an element; kind tells which of the other fields counts. text is
// borrowed from the status record or the binding, so it must be used while those still stand.
struct fed_value {
    source kind = source::none;
    int32_t value = 0;
    int64_t value64 = 0;
    const char16_t* text = nullptr;
};

// Looks a code up in the record without changing anything. A code with no entry here gives
// source::none, and update_values then leaves the element as it was.
fed_value value_of(const web::stat_info& s, const value_binding& b)
{
    const int32_t code = b.code;
    auto v = [](int32_t x) { return fed_value{source::value, x, 0, nullptr}; };
    auto v64 = [](int64_t x) { return fed_value{source::value64, 0, x, nullptr}; };
    if (code >= 32 && code <= 51) {
        // Two codes share a slot, the even offset for its name and the odd one for its speed. Code
        // 37 has offset 5, so it reads the speed of slot 2; code 51 ends at slot 9.
        const web::stat_slot& slot = s.slots[(code - 32) / 2];
        if ((code - 32) % 2 == 0) return fed_value{source::text, 0, 0, slot.name};
        return v(int32_t(slot.speed));
    }
    switch (code) {
    case 0: return v(s.window_open);
    case 1: return v(s.rx_speed);
    case 2: return v(s.tx_speed);
    case 3: return v(s.rx_scale);
    case 4: return v(s.tx_scale);
    case 5: return v(s.curr_rx_scale);
    case 6: return v(s.curr_tx_scale);
    case 7: return v(s.cps);
    case 8: return v(s.rx_cps);
    case 9: return v(s.tx_cps);
    case 10: return v64(s.rx_cnt);
    case 11: return v64(s.tx_cnt);
    case 12: return v64(s.rx_data_cnt);
    case 13: return v64(s.tx_data_cnt);
    case 14: return v64(s.rx_bytes);
    case 15: return v64(s.tx_bytes);
    case 16: return v(s.ping_time);
    case 17: return v64(s.tx_shape_fast);
    case 18: return v64(s.tx_shape_slow);
    case 19: return v64(s.rx_shape_slow);
    case 20: return v(s.tx_cps_slow);
    case 21: return v(s.rx_cps_slow);
    case 22: return v(s.tcp_cnt);
    case 23: return v(s.ping_val);
    case 25: return v(s.tx_queue_level);
    case 26: return v(s.rx_rwin_reduce_level);
    case 27: return v(s.latency);
    case 28: return v(s.latency_mode);
    case 29: return v(s.budget_level);
    case 30: return v(s.total_rx_speed);
    case 31: return v(s.total_tx_speed);
    case 52: return v(s.udp_cnt);
    case 53: return v(s.tcp_udp_cnt);
    case 54: return v(int32_t(s.variance));
    case 55: return v(int32_t(s.variance_index));
    case 56: return v(s.variance_certainty);
    case 57: return v(s.tx_shape_effect);
    case 58: return v(int32_t(s.assert_count));
    case 68: return v(s.perc_v6);
    case code_literal_number: return v(b.literal_number);
    case code_literal_text: return fed_value{source::text, 0, 0, b.literal_text.c_str()};
    default: return fed_value{};
    }
}

gui::hcursor hand_cursor()
{
    // Loaded on the first call and kept, so on_mouse can tell by comparing handles whether the
    // hand is already set.
    static const gui::hcursor hand =
        gui::load_cursor_w(nullptr, reinterpret_cast<const char16_t*>(uintptr_t(gui::idc_hand)));
    return hand;
}

uint64_t elapsed_us(uint64_t counts, uint64_t frequency)
{
    if (frequency == 0) return 0;
    // Whole seconds and the remainder are scaled apart, because counts * 1000000 could overflow on
    // a large count. At 10000000 counts per second, 25000000 counts give 2000000 + 500000 =
    // 2500000 us.
    return counts / frequency * 1000000 + counts % frequency * 1000000 / frequency;
}

}  // namespace

bool skin_window::create_screen_window()
{
    // A remote window has no screen window and reports failure; one that already exists counts as
    // success, so a second call creates nothing.
    if (remote || hwnd) return remote ? false : true;
    uint32_t ex_style = gui::ws_ex_toolwindow;
    if (layered) ex_style |= gui::ws_ex_layered;
    if (transparent) ex_style |= gui::ws_ex_transparent;
    create_window(gui::cs_vredraw | gui::cs_hredraw | gui::cs_dblclks | gui::cs_noclose,
                  static_cast<gui::hicon>(helper->large_icon), static_cast<gui::hicon>(helper->small_icon), nullptr,
                  helper->title.c_str(), gui::ws_popup, ex_style, helper->owner, nullptr,
                  nullptr);
    if (!hwnd) return false;
    set_size(width, height);
    return true;
}

// Takes no lock itself; refresh_values wraps it in window_lock. Without a status record the
// elements keep their old values.
void skin_window::update_values()
{
    if (!status) return;
    update_tick = win::get_tick_count();
    for (value_binding& b : bindings) {
        // msg_avail and msg1 … msg8 are the host's user messages.
        fed_value d;
        if (b.code >= message_variable_first && b.code < message_variable_first + 9)
            d = fed_value{source::value, helper->message_variable(*this, b.code - message_variable_first), 0, nullptr};
        else
            d = value_of(*status, b);
        switch (d.kind) {
        case source::value: b.element->set_value(d.value); break;
        case source::value64: b.element->set_value64(d.value64); break;
        case source::text: b.element->set_text(d.text); break;
        case source::none: break;
        }
    }
    // The shaping effect shows while its maximum is refreshed and decays by
    // a sixth per pass.
    status->tx_shape_effect = status->tx_shape_effect_max != 0 ? 9 : 0;
    // The cap comes before the multiplication, so the product stays at 5000 or less. From 1000 the
    // passes give 833, then 694, and integer division brings it down to 0, after which the effect
    // goes off. Both lines run after the loop, so elements see the new effect on the next pass.
    status->tx_shape_effect_max = std::min<uint32_t>(status->tx_shape_effect_max, 1000) * 5 / 6;
}

void skin_window::refresh_values()
{
    std::lock_guard<std::recursive_mutex> guard(window_lock);
    update_values();
}

// Restores the background inside area first and then paints the elements over it, which wipes
// their previous drawing. With printable_only, elements that refuse printing are left out.
void skin_window::compose(canvas& target, const rect& area, bool printable_only)
{
    const int32_t left = std::max(area.left, 0), top = std::max(area.top, 0);
    // The copy is clipped to target and background alike, since their sizes may differ and each
    // row is addressed by its own image's width.
    const int32_t right = std::min({area.right, target.width, background.width});
    const int32_t bottom = std::min({area.bottom, target.height, background.height});
    if (right > left && target.pixels && background.pixels)
        for (int32_t y = top; y < bottom; ++y)
            std::memcpy(target.pixels + size_t(y) * size_t(target.width) + size_t(left),
                        background.pixels + size_t(y) * size_t(background.width) + size_t(left),
                        size_t(right - left) * 4);
    std::lock_guard<std::recursive_mutex> guard(window_lock);
    for (value_binding& b : bindings) {
        if (printable_only && !b.element->print_allowed()) continue;
        b.element->paint(target, area);
    }
}

void skin_window::invalidate_area(const rect& area)
{
    if (destroying) return;
    if (off_screen) {
        // Not from here: the caller may hold the window lock, and the
        // limiter's paint takes it after the limiter's own lock. A job that
        // is already waiting serves this request too.
        add_timer(&cl::fast_timer, &invalidate_job, [this] { throttle.call(); }, 0, cl::timer_one_shot);
        return;
    }
    if (!hwnd) return;
    const gui::rect r{area.left, area.top, area.right, area.bottom};
    // Only marks the rectangle; the drawing happens when paint runs and picks it up as the update
    // area.
    invalidate_rect(&r, 0);
}

// Opacity for the whole window, 0 until the fade-in has begun. A fade_alpha of -1 means no fade is
// running; another value is clamped to the current opacity and stored back, so a fade cannot end
// up brighter than the window should be.
uint8_t skin_window::window_alpha()
{
    const int32_t shown = fade_in_step > 0 ? params.effective_alpha() : 0;
    if (fade_alpha == -1) return uint8_t(shown);
    fade_alpha = std::clamp(fade_alpha, 0, shown);
    return uint8_t(fade_alpha);
}

// Off screen and in icon mode the whole window is drawn; on screen only the update rectangle is.
// composition keeps its pixels between calls, so the parts outside that rectangle are still there
// when the full image goes out.
void skin_window::paint()
{
    const bool direct = off_screen || icon_mode;
    rect area{0, 0, width, height};
    if (!direct) {
        gui::rect update;
        // The rectangle has to be read before begin_paint, which validates the region and would
        // leave it empty.
        if (!hwnd || !gui::get_update_rect(hwnd, &update, false)) return;
        area = rect{update.left, update.top, update.right, update.bottom};
    }
    if (area.width() <= 0 || area.height() <= 0) return;
    gui::paint_struct ps;
    gui::hdc paint_dc = nullptr;
    // From here on the function must reach end_paint at the bottom, so an early return may not be
    // added below.
    if (!direct && !(paint_dc = gui::begin_paint(hwnd, &ps))) return;

    const uint64_t start = skin_timing ? cl::hrtime_now() : 0;
    compose(composition, area, false);
    // Composed pixels carry colour multiplied by alpha, while the icon gets plain colour. The
    // conversion is done in place, which works because icon mode composes the full area again at
    // every paint.
    if (icon_mode)
        for (size_t i = 0; i < composition.pixel_count(); ++i) composition.pixels[i] = unpremultiply(composition.pixels[i]);
    const uint64_t used = skin_timing ? elapsed_us(cl::hrtime_now() - start, cl::hrtime_clock.frequency) : 0;

    gui::blend_function blend;
    blend.blend_op = gui::ac_src_over;
    blend.source_constant_alpha = window_alpha();
    blend.alpha_format = gui::ac_src_alpha;
    if (remote) {
        // The picture leaves before key presses are taken, so what a key changes shows in a later
        // picture.
        deliver_remote(blend.source_constant_alpha);
        take_display_keys();
    } else if (icon_mode) {
        const gui::size icon_size{width, height};
        icon_from_dc(&icon_size, composition.dc, blend);
    } else if (layered) {
        const gui::size window_size{width, height};
        const gui::point origin{0, 0};
        gui::update_layered_window(hwnd, paint_dc, nullptr, &window_size, composition.dc, &origin, 0, &blend,
                                   gui::ulw_alpha);
    } else {
        gui::bit_blt(paint_dc, 0, 0, width, height, composition.dc, 0, 0, gui::srccopy);
    }

    if (skin_timing) {
        timing_min = std::min(timing_min, used);
        timing_max = std::max(timing_max, used);
        timing_total += used;
        // Counted before the average is formed, so the division below has at least 1 as divisor.
        // The time covers composing and the icon conversion, not the output.
        ++timing_count;
        tooltip = cl::format(u"Skin timing: min:%? max:%? avg:%? cnt:%?\n", timing_min, timing_max,
                             timing_total / timing_count, timing_count);
        set_tooltip_text(tooltip.c_str());
    }
    if (paint_dc) gui::end_paint(hwnd, &ps);
}

// Copies the main_rect part of the composition into delivery with plain colours and stores it; the
// window's opacity travels separately as alpha. Source pixels outside the composition are skipped:
// with main_rect.left at -2, columns 0 and 1 stay untouched and column 2 reads source column 0.
void skin_window::deliver_remote(uint8_t alpha)
{
    const int32_t w = std::min(main_rect.width(), delivery.width), h = std::min(main_rect.height(), delivery.height);
    for (int32_t y = 0; y < h; ++y) {
        const int32_t sy = main_rect.top + y;
        if (sy < 0 || sy >= composition.height) continue;
        for (int32_t x = 0; x < w; ++x) {
            const int32_t sx = main_rect.left + x;
            if (sx < 0 || sx >= composition.width) continue;
            delivery.pixels[size_t(y) * size_t(delivery.width) + size_t(x)] =
                unpremultiply(composition.pixels[size_t(sy) * size_t(composition.width) + size_t(sx)]);
        }
    }
    store_remote_skin_png(*this, delivery, alpha);
}

// Replays the remote display keys as mouse input. Key n sits at index n - 1, and a key without an
// element is passed over.
void skin_window::take_display_keys()
{
    std::unique_lock<std::recursive_mutex> guard(window_lock);
    for (int32_t n = 1; n <= display_key_count; ++n) {
        disp_element* e = display_keys[size_t(n - 1)];
        if (!e) continue;
        int32_t x = 0, y = 0;
        e->press_point(x, y);
        if (remote_skin_take_keydown(*this, n)) {
            // The lock is released while the handlers run and taken again before the next key is
            // looked up. The move comes first, so the elements see the pointer arrive before the
            // press, which goes straight to e even if another element covers it.
            guard.unlock();
            on_mouse(x, y, mouse_move);
            e->on_mouse(x, y, mouse_down);
            guard.lock();
        }
        if (remote_skin_take_keyup(*this, n)) {
            guard.unlock();
            e->on_mouse(x, y, mouse_click);
            // main_rect's right and bottom lie just past its last pixel, so this move takes the
            // pointer off the elements inside after the click.
            on_mouse(main_rect.right, main_rect.bottom, mouse_move);
            guard.lock();
        }
    }
}

// Returns true when no element took the event, which leaves it to the window; wnd_proc relies on
// this to hide the window on a double click beside the elements.
bool skin_window::on_mouse(int32_t x, int32_t y, int32_t kind)
{
    std::vector<disp_element*> shown;
    shown.reserve(bindings.size());
    // The list is built before any handler runs, so an element switched on or off by a handler
    // does not change who is asked for this event.
    for (value_binding& b : bindings)
        if (b.element->is_on()) shown.push_back(b.element.get());
    bool handled = false;
    // Coordinates arrive as 16-bit halves of a message parameter and may be negative: 65531
    // becomes -5.
    const int32_t sx = int16_t(uint16_t(x)), sy = int16_t(uint16_t(y));
    // Topmost first: a press goes to one element, a move to every element
    // down to one that blocks the mouse.
    for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
        const bool taken = (*it)->on_mouse(sx, sy, kind);
        handled = handled || taken;
        if (taken && kind != mouse_move) break;
        if ((*it)->blocks_mouse()) break;
    }
    if (!off_screen) {
        if (handled) {
            const gui::hcursor hand = hand_cursor();
            if (own_cursor != hand) {
                // The earlier cursor is saved only on the change to the hand, so repeated moves
                // over an element do not overwrite it with the hand itself.
                previous_cursor = gui::set_cursor(hand);
                own_cursor = hand;
            }
        } else if (own_cursor) {
            gui::set_cursor(previous_cursor);
            own_cursor = nullptr;
        }
    }
    return !handled;
}

void for_each_name(std::u16string_view names, const std::function<void(const std::u16string&)>& fn)
{
    size_t begin = 0;
    // The <= lets the part after the last comma through even when it is empty: "a, b," calls fn
    // with "a", "b" and an empty name. After the last part begin is size + 1, which ends the loop.
    while (begin <= names.size()) {
        size_t end = names.find(u',', begin);
        if (end == std::u16string_view::npos) end = names.size();
        std::u16string name(names.substr(begin, end - begin));
        begin = end + 1;
        cl::trim_w(name);
        fn(name);
    }
}

// Compares without regard to case, and the first match wins if names repeat. The pointer leads
// into bindings and holds only until that vector changes.
value_binding* skin_window::find_element(std::u16string_view name)
{
    const std::u16string lower = cl::to_lower_w(name);
    for (value_binding& b : bindings)
        if (b.section.size() == name.size() && cl::to_lower_w(b.section) == lower) return &b;
    return nullptr;
}

void skin_window::do_element_action(std::u16string_view names, bool store, int32_t action, int32_t value)
{
    for_each_name(names, [&](const std::u16string& name) {
        value_binding* found = find_element(name);
        if (!found) return;
        disp_element& e = *found->element;
        bool result = false;
        switch (action) {
        case action_toggle: result = e.toggle(); break;
        // toggle returns the state it leaves behind, so enable and disable call it only when the
        // element is in the other state and otherwise report the state it has.
        case action_enable: result = e.is_on() ? true : e.toggle(); break;
        case action_disable: result = e.is_on() ? e.toggle() : false; break;
        case action_alpha:
            // Only the low 8 bits of value are kept, so 300 becomes 44. The return skips the ini,
            // so opacity is not remembered even when store is set.
            e.params.alpha = uint8_t(value);
            e.invalidate();
            return;
        default: break;
        }
        // The key uses the section as the skin spells it, not the caller's spelling, so differing
        // case still reaches one entry.
        if (store && host_ini)
            host_ini->put_string(host_section, toggle_prefix() + u"_" + found->section + u"_enabled",
                                 result ? u"1" : u"0", true);
    });
}

void skin_window::hide_by_user()
{
    show(0, false);
}

gui::lresult skin_window::wnd_proc(uint32_t message, gui::wparam w, gui::lparam l)
{
    switch (message) {
    case gui::wm_size:
        if (w == size_minimized) hide_by_user();
        break;
    case gui::wm_close:
        // The window does not close itself: the request is posted to the owner, and returning 0
        // keeps the default handling from destroying the window.
        if (owner && owner->hwnd) gui::post_message_w(owner->hwnd, gui::wm_close, 0, 0);
        return 0;
    case wm_erasebkgnd:
        // Claims the background is erased, which avoids a flash before paint covers it.
        return 1;
    case gui::wm_windowposchanged:
        invalidate_rect(nullptr, 0);
        // Must go on to the default handling, which derives wm_size from this message; without it
        // the minimize case above would not be reached.
        break;
    case gui::wm_displaychange:
        // The monitors changed: back to the place kept for the monitor now there.
        if (std::shared_ptr<skin_window> self = helper->find_status_window_by_hwnd(hwnd)) restore_position(self);
        break;
    case gui::wm_lbuttondblclk:
        // The second press of a double click comes as this message instead of a button-down, so
        // the elements are offered it as a normal press first.
        if (on_mouse(gui::loword(uintptr_t(l)), gui::hiword(uintptr_t(l)), mouse_down)) hide_by_user();
        break;
    case wm_command:
        // A high word of 0 marks a menu choice, which belongs to the owner.
        if (gui::hiword(uintptr_t(w)) == 0) {
            if (owner) owner->dispatch(message, w, l);
            return 0;
        }
        break;
    case gui::wm_initmenupopup:
    case gui::wm_exitmenuloop:
        if (owner) owner->dispatch(message, w, l);
        break;
    case gui::wm_rbuttondown:
        // A host that wants a context menu gives its owner window the job.
        if (owner) owner->post_job([] {});
        return 0;
    default:
        break;
    }
    return gui::def_window_proc_w(hwnd, message, w, l);
}

}  // namespace skin
