// window_system.cpp: classes, windows, per-thread queues, sent and posted
// messages, painting state, placement and z-order. Handles are keys into the
// process's window table, never dereferenced, so a stale handle is refused.
#include "platform/gui/window_system.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sys/eventfd.h>
#include <unistd.h>

#include "platform/gui/window_remote_wire.h"
#include "platform/gui/window_state.h"
#include "platform/nt/thread_end.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace detail {

// The first caller builds the state and starts the display back end, later callers get the same
// pointer. Two separate statics keep the order: the state is complete and assigned before the
// second initialiser hands it to the back end.
system_state& sys()
{
    // Never destroyed: threads that end after static destruction still find it.
    static system_state* s = [] {
        // The state is filled through its own pointer, because a call of sys() from in here would
        // enter the same static's initialisation again.
        auto* state = new system_state;
        set_default_screen(*state);
        return state;
    }();
    // This runs once, while other threads entering sys() block until it has finished. Neither call
    // may come back into sys() on this thread, as re-entering a static's initialisation is
    // undefined. That is why backend_start takes the state as an argument.
    static const bool backend_started = (backend_start(*s), start_screen_writer(), true);
    (void)backend_started;
    return *s;
}

namespace {

// The thread's queue, made on first use; null while it has none.
thread_local std::shared_ptr<thread_queue>* this_thread_queue = nullptr;

// Ends the thread's queue with the thread: messages sent to it are answered
// with 0 and later posts fail.
void end_thread_queue(void* held) noexcept
{
    // Cleared first, so that code running later in the thread's end cannot reach the queue through
    // the pointer that is deleted below.
    this_thread_queue = nullptr;
    auto* queue = static_cast<std::shared_ptr<thread_queue>*>(held);
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        (*queue)->alive = false;
        // Each sender is blocked in send_message_w until done is set. The item's result is still
        // its initial 0, and without this wake the sender would wait for a thread that no longer
        // answers.
        for (auto& item : (*queue)->sent) {
            item->done = true;
            wake_queue(*item->sender);
        }
        (*queue)->sent.clear();
        s.queues.erase((*queue)->thread_id);
    }
    // Drops the thread's own reference, after the lock is released. Windows and sent items may
    // hold the queue longer; they then find alive false.
    delete queue;
}

// One hook object serves the whole process. current_queue arms it with the thread's pointer, which
// comes back as the argument of end_thread_queue.
nt::thread_end_hook& thread_queue_end() noexcept
{
    static nt::thread_end_hook hook(end_thread_queue);
    return hook;
}

}  // namespace

thread_queue::~thread_queue()
{
    if (wake_fd < 0) return;
    // The back end gives up the descriptor before it is closed, so that it does not go on using a
    // number the system may hand out again.
    backend_queue_fd(wake_fd, false);
    ::close(wake_fd);
}

// Wakes both kinds of waiter: a thread in wait_for_wake through the condition variable, and one
// that waits on descriptors through the eventfd. Callers change the queue under the lock first, so
// the woken thread sees the change.
void wake_queue(thread_queue& q)
{
    q.wake.notify_all();
    if (q.wake_fd >= 0) {
        const uint64_t one = 1;
        // The write adds 1 to the eventfd's counter. On this non-blocking descriptor it is refused
        // when the counter is full, and then the descriptor is readable already, so the result can
        // be ignored.
        [[maybe_unused]] ssize_t n = ::write(q.wake_fd, &one, sizeof one);
    }
}

// True means that the wait ended before the timeout, not that there is a message: condition
// variables may wake without cause. Callers look at the queue again in a loop.
bool wait_for_wake(thread_queue& q, std::unique_lock<std::mutex>& guard, int32_t timeout_ms)
{
    if (timeout_ms < 0) {
        q.wake.wait(guard);
        return true;
    }
    return q.wake.wait_for(guard, std::chrono::milliseconds(timeout_ms)) == std::cv_status::no_timeout;
}

// The first call on a thread makes its queue and takes the state's lock to list it, so callers
// must not hold that lock. Afterwards the thread's pointer answers without locking.
std::shared_ptr<thread_queue> current_queue()
{
    if (!this_thread_queue) {
        system_state& s = sys();   // first: the display is chosen with it
        auto q = std::make_shared<thread_queue>();
        q->thread_id = win::get_current_thread_id();
        if (backend_active()) {
            q->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
            if (q->wake_fd >= 0) backend_queue_fd(q->wake_fd, true);
        }
        std::lock_guard<std::mutex> guard(s.lock);
        // The table keeps a weak reference. Owners are the thread itself, its windows and the
        // items it has sent, so being listed here does not keep a queue alive.
        s.queues[q->thread_id] = q;
        this_thread_queue = new std::shared_ptr<thread_queue>(q);
        thread_queue_end().arm(this_thread_queue);
    }
    return *this_thread_queue;
}

// The pointer is good only while the lock is held, since destroy_one frees the record under the
// same lock. An unknown or stale handle gives null, and the walks up the parent chain end on that.
window_data* find_window(system_state& s, hwnd window)
{
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(window));
    return it == s.windows.end() ? nullptr : it->second.get();
}

// Adds the corner of each ancestor. A child at 10,10 to 60,40 in a parent at 100,50 gives 110,60
// to 160,90. Parent areas count from their outer corner, as a window's client area here is its
// whole area.
rect screen_rect(system_state& s, const window_data& w)
{
    rect r = w.area;
    for (const window_data* p = find_window(s, w.parent); p; p = find_window(s, p->parent)) {
        r.left += p->area.left;
        r.right += p->area.left;
        r.top += p->area.top;
        r.bottom += p->area.top;
    }
    return r;
}

void post_locked(system_state& s, window_data& w, uint32_t message, wparam wp, lparam lp, bool mouse_input)
{
    // The message is dropped without a report to the caller. post_message_w therefore makes the
    // same test beforehand when it has to return an error.
    if (!w.queue || !w.queue->alive) return;
    msg m;
    m.window = reinterpret_cast<hwnd>(w.key);
    m.message = message;
    m.w = wp;
    m.l = lp;
    m.time = win::get_tick_count();
    // The screen position at the time of posting. For mouse input take_message later works out the
    // client coordinates from it.
    m.pt = s.cursor;
    w.queue->posted.push_back(queued_msg{m, mouse_input});
    wake_queue(*w.queue);
}

// Keeps pixels equal to width times height of the area and saves the picture where old and new
// size overlap. From 100x50 to 80x60, 50 rows of 80 pixels are copied and rows 50 to 59 get the
// fill value.
void resize_pixels(window_data& w)
{
    const int32_t cx = std::max(0, rect_width(w.area)), cy = std::max(0, rect_height(w.area));
    if (cx == w.pixels_width && cy == w.pixels_height) return;
    // New pixels are fully transparent in a layered picture and opaque black in other windows.
    std::vector<uint32_t> fresh(size_t(cx) * size_t(cy), w.layered_content ? 0u : 0xFF000000u);
    // Rows are copied one at a time because the old and the new row length differ.
    for (int32_t y = 0; y < std::min(cy, w.pixels_height); ++y)
        std::memcpy(&fresh[size_t(y) * cx], &w.pixels[size_t(y) * w.pixels_width],
                    size_t(std::min(cx, w.pixels_width)) * 4);
    w.pixels.swap(fresh);
    w.pixels_width = cx;
    w.pixels_height = cy;
    ++w.pixel_version;
}

bool same_name_ascii(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        // Only A to Z are folded, by adding 32 ('A' 65 becomes 'a' 97). Other letters must match
        // exactly, so accented capitals differ from their small forms.
        if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
        if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
        if (x != y) return false;
    }
    return true;
}

namespace {

// A class name argument may be an atom in place of a pointer: values up to 0xFFFF are taken as the
// number itself and must not be read as text. Null passes this test too, so find_class rules it
// out first.
bool is_atom(const char16_t* name) { return reinterpret_cast<uintptr_t>(name) <= 0xFFFF; }

std::shared_ptr<window_class> find_class(system_state& s, const char16_t* name)
{
    if (!name) return nullptr;
    if (is_atom(name)) {
        auto it = s.classes.find(atom(reinterpret_cast<uintptr_t>(name)));
        return it == s.classes.end() ? nullptr : it->second;
    }
    for (auto& [a, c] : s.classes)
        if (same_name_ascii(c->name, name)) return c;
    return nullptr;
}

// The top-level window's place in the z-order: the front of the topmost
// band, or the front of the others just behind the topmost band.
void bring_to_top(system_state& s, hwnd window, bool topmost)
{
    // The window is taken out before its place is counted, so the same code inserts a new window
    // and moves a listed one. With topmost T1 and T2 ahead of A and B, bringing B up gives T1, T2,
    // B, A.
    auto& z = s.zorder;
    z.erase(std::remove(z.begin(), z.end(), window), z.end());
    size_t at = 0;
    if (!topmost)
        while (at < z.size() && find_window(s, z[at]) && find_window(s, z[at])->topmost) ++at;
    z.insert(z.begin() + ptrdiff_t(at), window);
}

// Marks the whole window for painting, replacing any smaller update area. It needs the lock and
// does not wake the window's thread.
void invalidate_all(window_data& w)
{
    w.has_update = true;
    w.erase = true;
    w.update = rect{0, 0, rect_width(w.area), rect_height(w.area)};
}

// The procedure and queue of a window, copied under the lock so that the call can follow after its
// release. The shared pointer keeps the queue valid even if the window goes away in between.
struct call_target {
    wnd_proc proc = nullptr;
    std::shared_ptr<thread_queue> queue;
};

call_target target_of(system_state& s, hwnd window)
{
    const window_data* w = find_window(s, window);
    if (!w) return {};
    return {w->proc, w->queue};
}

// Answers the messages other threads sent to this one; called with the lock
// held through guard, which it releases around each call.
void serve_sent(system_state& s, thread_queue& q, std::unique_lock<std::mutex>& guard)
{
    // Both lists are tested afresh on each pass, since other threads can add to them while the
    // lock is released. Waiting tasks run ahead of sent messages.
    while (!q.sent.empty() || !q.tasks.empty()) {
        if (!q.tasks.empty()) {
            auto task = std::move(q.tasks.front());
            // Removed before the lock is released: the task may itself take messages and so enter
            // serve_sent again, which must not find it a second time.
            q.tasks.pop_front();
            guard.unlock();
            task();
            guard.lock();
            continue;
        }
        auto item = q.sent.front();
        q.sent.pop_front();
        // The procedure is looked up at delivery, not when the message was sent. If the window has
        // been destroyed since, it is null and the sender gets 0.
        const wnd_proc proc = target_of(s, item->window).proc;
        guard.unlock();
        const lresult r = proc ? proc(item->window, item->message, item->w, item->l) : 0;
        guard.lock();
        // The result is stored before done, and both under the lock, so a sender that sees done
        // also sees the result.
        item->result = r;
        item->done = true;
        wake_queue(*item->sender);
    }
}

// A range of 0 to 0 means no filter, otherwise both ends are included.
bool in_range(uint32_t message, uint32_t min, uint32_t max)
{
    return (min == 0 && max == 0) || (message >= min && message <= max);
}

// Looks in a fixed order: posted messages oldest first, then the quit flag, then windows that need
// painting. Quit and paint are made up here on demand and have no entry in the queue. The lock
// must be held.
bool take_message(system_state& s, thread_queue& q, msg* out, hwnd filter, uint32_t min, uint32_t max, bool remove)
{
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
        if (filter && it->m.window != filter) continue;
        if (!in_range(it->m.message, min, max)) continue;
        *out = it->m;
        // Client coordinates come from where the window is now: a point at 310,225 over a window
        // at 300,200 gives 10,25. Only the copy in out changes, so a message that was merely
        // looked at is worked out anew next time. If the window is gone, l stays as posted.
        if (it->mouse_input)
            if (window_data* w = find_window(s, out->window)) {
                const rect r = screen_rect(s, *w);
                out->l = make_lparam(out->pt.x - r.left, out->pt.y - r.top);
            }
        if (remove) q.posted.erase(it);
        return true;
    }
    // Reached once no posted message fits the filter. Quit itself ignores both window and range,
    // so a filtered loop ends as well.
    if (q.quit) {
        *out = msg{};
        out->message = wm_quit;
        out->w = wparam(q.quit_code);
        out->time = win::get_tick_count();
        out->pt = s.cursor;
        // Clearing the flag makes a quit count once. A look without removal leaves it set for the
        // next call.
        if (remove) q.quit = false;
        return true;
    }
    // Painting comes last, so a busy queue delays it and several invalidations merge into one
    // wm_paint.
    if (!in_range(wm_paint, min, max)) return false;
    for (auto& [key, w] : s.windows) {
        // Taking wm_paint does not clear has_update, whatever remove says. The message is reported
        // again until the window is validated, hidden or destroyed.
        if (w->queue.get() != &q || !w->has_update || !w->visible || w->destroying) continue;
        if (filter && reinterpret_cast<hwnd>(key) != filter) continue;
        *out = msg{};
        out->window = reinterpret_cast<hwnd>(key);
        out->message = wm_paint;
        out->time = win::get_tick_count();
        out->pt = s.cursor;
        return true;
    }
    return false;
}

// find_window for the public calls: a handle that is not in the table also sets the thread's last
// error.
window_data* checked(system_state& s, hwnd window)
{
    window_data* w = find_window(s, window);
    if (!w) win::set_last_error(error_invalid_window_handle);
    return w;
}

// Declared ahead of its definition because create_window_ex_w uses it to back out of a refused
// creation.
bool destroy_one(hwnd window);

}  // namespace
}  // namespace detail

using namespace detail;

// Registers a class under a fresh atom and returns it, or 0 with the last error set. The class and
// window extra sizes must lie between 0 and 40 bytes, and size must match the structure exactly.
atom register_class_ex_w(const wnd_class_ex_w* cls)
{
    if (!cls || cls->size != sizeof(wnd_class_ex_w) || !cls->class_name || cls->cls_extra < 0 ||
        cls->wnd_extra < 0 || cls->cls_extra > 40 || cls->wnd_extra > 40) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    if (find_class(s, cls->class_name)) {
        win::set_last_error(error_class_already_exists);
        return 0;
    }
    // Ids run from 0xC000 to 0xFFFF, which is 0x4000 values. Refusing at 0x3FFF classes leaves a
    // free id, without which the search below would never end.
    if (s.classes.size() >= 0x3FFF) {
        win::set_last_error(win::error_not_enough_memory);
        return 0;
    }
    auto c = std::make_shared<window_class>();
    while (s.classes.count(s.next_atom)) s.next_atom = atom(s.next_atom == 0xFFFF ? 0xC000 : s.next_atom + 1);
    c->id = s.next_atom;
    // Moves on past the id just given and wraps from 0xFFFF to 0xC000, so the atom of an
    // unregistered class is not handed out again at once.
    s.next_atom = atom(s.next_atom == 0xFFFF ? 0xC000 : s.next_atom + 1);
    if (is_atom(cls->class_name))
        c->name = u"#" + std::u16string(1, char16_t(reinterpret_cast<uintptr_t>(cls->class_name)));
    else
        c->name = cls->class_name;
    c->style = cls->style;
    c->proc = cls->proc;
    c->extra.assign(size_t(cls->cls_extra), 0);
    c->wnd_extra = size_t(cls->wnd_extra);
    c->instance = cls->instance;
    c->icon = cls->icon;
    c->small_icon = cls->small_icon;
    c->cursor = cls->cursor;
    c->background = cls->background;
    s.classes[c->id] = c;
    return c->id;
}

bool unregister_class_w(const char16_t* name_or_atom, hinstance)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    auto c = find_class(s, name_or_atom);
    if (!c) {
        win::set_last_error(error_class_does_not_exist);
        return false;
    }
    // Creation raises this count and destroy_one lowers it, so the class can go once the last of
    // its windows is out of the table.
    if (c->windows) {
        win::set_last_error(error_class_has_windows);
        return false;
    }
    s.classes.erase(c->id);
    return true;
}

// Named negative indexes read the class's fields, and an index from 0 up is a byte offset into its
// extra bytes. A return of 0 can be a stored value as well as a failure.
uintptr_t get_class_long_ptr_w(hwnd window, int32_t index)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    const window_class& c = *w->cls;
    switch (index) {
    case gcl_style: return c.style;
    case gclp_hicon: return reinterpret_cast<uintptr_t>(c.icon);
    case gclp_hiconsm: return reinterpret_cast<uintptr_t>(c.small_icon);
    case gclp_hbrbackground: return reinterpret_cast<uintptr_t>(c.background);
    case gclp_hcursor: return reinterpret_cast<uintptr_t>(c.cursor);
    case gclp_wndproc: return reinterpret_cast<uintptr_t>(c.proc);
    case gcw_atom: return c.id;
    default: break;
    }
    // All 8 bytes must fit: with 16 extra bytes, offsets 0 to 8 are accepted and 9 is refused. The
    // sign is tested first, as a negative index would turn into a huge size_t.
    if (index < 0 || size_t(index) + 8 > c.extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    uintptr_t v;
    // Copied bytewise because the offset need not be aligned for an 8-byte value.
    std::memcpy(&v, &c.extra[size_t(index)], 8);
    return v;
}

uintptr_t set_class_long_ptr_w(hwnd window, int32_t index, uintptr_t value)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    // The record is shared by the windows of the class, so a value written through one window is
    // read through the others too.
    window_class& c = *w->cls;
    if (index < 0 || size_t(index) + 8 > c.extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    uintptr_t old;
    std::memcpy(&old, &c.extra[size_t(index)], 8);
    std::memcpy(&c.extra[size_t(index)], &value, 8);
    return old;
}

uint32_t get_class_long_w(hwnd window, int32_t offset)
{
    // Forwarded before the lock is taken, since get_class_long_ptr_w takes it itself and the mutex
    // is not recursive. The value is cut to its low 32 bits.
    if (offset < 0) return uint32_t(get_class_long_ptr_w(window, offset));
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    if (size_t(offset) + 4 > w->cls->extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    uint32_t v;
    std::memcpy(&v, &w->cls->extra[size_t(offset)], 4);
    return v;
}

uint32_t set_class_long_w(hwnd window, int32_t offset, uint32_t value)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    if (offset < 0 || size_t(offset) + 4 > w->cls->extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    uint32_t old;
    std::memcpy(&old, &w->cls->extra[size_t(offset)], 4);
    std::memcpy(&w->cls->extra[size_t(offset)], &value, 4);
    return old;
}

intptr_t get_window_long_ptr_w(hwnd window, int32_t index)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    switch (index) {
    // Going through int32_t extends the sign, so a style of 0x80000000 comes back as
    // 0xFFFFFFFF80000000, and a caller that narrows it to 32 bits gets the style again.
    case gwl_style: return intptr_t(int32_t(w->style));
    case gwl_exstyle: return intptr_t(int32_t(w->ex_style));
    case gwlp_wndproc: return reinterpret_cast<intptr_t>(w->proc);
    case gwlp_userdata: return w->user_data;
    default: break;
    }
    if (index < 0 || size_t(index) + 8 > w->extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    intptr_t v;
    std::memcpy(&v, &w->extra[size_t(index)], 8);
    return v;
}

// Returns the value that was replaced. That may well be 0, so 0 alone does not tell a failure from
// an old value of 0.
intptr_t set_window_long_ptr_w(hwnd window, int32_t index, intptr_t value)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return 0;
    intptr_t old = 0;
    switch (index) {
    case gwl_style:
        old = intptr_t(int32_t(w->style));
        w->style = uint32_t(value);
        return old;
    case gwl_exstyle:
        old = intptr_t(int32_t(w->ex_style));
        w->ex_style = uint32_t(value);
        if (!(w->ex_style & ws_ex_layered) && w->layered_content) {
            // Leaving the layered style drops the layered picture, as the
            // window then paints itself again.
            w->layered_content = false;
            std::fill(w->pixels.begin(), w->pixels.end(), 0xFF000000u);
            // The version tells the display back end that the pixels differ from those it showed
            // last.
            ++w->pixel_version;
            invalidate_all(*w);
        }
        backend_changed();
        return old;
    case gwlp_wndproc:
        old = reinterpret_cast<intptr_t>(w->proc);
        // Takes effect with the next message, since senders and dispatch_message_w read proc anew
        // for each call. The old procedure is returned so that the new one can pass messages on to
        // it.
        w->proc = reinterpret_cast<wnd_proc>(value);
        return old;
    case gwlp_userdata:
        old = w->user_data;
        w->user_data = value;
        return old;
    default: break;
    }
    if (index < 0 || size_t(index) + 8 > w->extra.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    std::memcpy(&old, &w->extra[size_t(index)], 8);
    std::memcpy(&w->extra[size_t(index)], &value, 8);
    return old;
}

// Works in two stages: under the lock the window is built and entered in the tables, then with the
// lock released its procedure gets wm_nccreate and wm_create. The window belongs to the calling
// thread. A failure returns null.
hwnd create_window_ex_w(uint32_t ex_style, const char16_t* class_name, const char16_t* title, uint32_t style,
                        int32_t x, int32_t y, int32_t cx, int32_t cy, hwnd parent, hmenu menu, hinstance instance,
                        void* param)
{
    // Fetched before the lock below, because a thread's first call takes that lock itself.
    auto queue = current_queue();
    system_state& s = sys();
    hwnd handle = nullptr;
    create_struct_w cs;
    std::u16string listed_class;   // a top-level window's class, for other processes
    {
        std::lock_guard<std::mutex> guard(s.lock);
        auto cls = find_class(s, class_name);
        if (!cls) {
            win::set_last_error(error_class_does_not_exist);
            return nullptr;
        }
        window_data* parent_data = parent ? find_window(s, parent) : nullptr;
        if (parent && !parent_data) {
            win::set_last_error(error_invalid_window_handle);
            return nullptr;
        }
        if ((style & ws_child) && !parent_data) {
            win::set_last_error(error_tlw_with_wschild);
            return nullptr;
        }
        auto w = std::make_unique<window_data>();
        w->key = s.next_key;
        // Steps of two keep the keys of this process even; odd handles are the sign of another
        // process's window (is_remote_handle).
        s.next_key += 2;
        w->cls = cls;
        // The window starts hidden whatever the caller asked for. The last step of the creation
        // shows it, once the procedure has accepted it.
        w->style = style & ~ws_visible;
        w->ex_style = ex_style;
        w->title = title ? title : u"";
        w->proc = cls->proc;
        w->extra.assign(cls->wnd_extra, 0);
        w->topmost = (ex_style & ws_ex_topmost) != 0;
        const bool popup_or_child = (style & (ws_popup | ws_child)) != 0;
        // The default in x decides for both coordinates, and y is then ignored; cx does the same
        // for cy. With a work area of 1920x1040 at 0,0, an overlapped window lands at 24,24 with
        // 960x520, while a popup or child gets zeros.
        if (x == cw_usedefault) {
            const rect& work = s.monitors.front().work;
            x = popup_or_child ? 0 : work.left + 24;
            y = popup_or_child ? 0 : work.top + 24;
        }
        if (cx == cw_usedefault) {
            const rect& work = s.monitors.front().work;
            cx = popup_or_child ? 0 : rect_width(work) / 2;
            cy = popup_or_child ? 0 : rect_height(work) / 2;
        }
        w->area = rect{x, y, x + std::max(0, cx), y + std::max(0, cy)};
        w->queue = queue;
        handle = reinterpret_cast<hwnd>(w->key);
        if (style & ws_child) {
            w->parent = parent;
            // Children are kept front first, so a new child starts above its siblings.
            parent_data->children.insert(parent_data->children.begin(), handle);
        } else {
            // For a window without ws_child the parent argument names its owner: it stays
            // top-level, and destroy_window takes it along with that owner.
            w->owner = parent;
            listed_class = cls->name;
            s.zorder.push_back(handle);
            // The band is passed in as an argument because the window itself is not in the table
            // yet.
            bring_to_top(s, handle, w->topmost);
        }
        resize_pixels(*w);
        ++cls->windows;
        s.windows[w->key] = std::move(w);
        // cs lives on this stack frame until both creation messages are answered. Its title and
        // class_name are the caller's own pointers, and its position and size are those after the
        // defaults were applied.
        cs = create_struct_w{param, instance, menu, parent, cy, cx, y, x, int32_t(style), title, class_name, ex_style};
    }
    if (!send_message_w(handle, wm_nccreate, 0, reinterpret_cast<lparam>(&cs))) {
        // A refusal of wm_nccreate removes the window without any further message.
        detail::destroy_one(handle);
        return nullptr;
    }
    if (send_message_w(handle, wm_create, 0, reinterpret_cast<lparam>(&cs)) == -1) {
        // Here the window has already been through wm_nccreate, so it is taken down the ordinary
        // way, with wm_destroy and wm_ncdestroy.
        destroy_window(handle);
        return nullptr;
    }
    // Listed for other processes only now, when both creation messages have been accepted, and
    // with the lock released.
    if (!(style & ws_child)) remote_window_created(handle, listed_class, title ? title : u"");
    if (style & ws_visible) show_window(handle, sw_show);
    return handle;
}

namespace detail {
namespace {

// Takes a window out of every table once its procedure has seen its last
// message.
bool destroy_one(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.windows.find(reinterpret_cast<uintptr_t>(window));
    if (it == s.windows.end()) return false;
    window_data& w = *it->second;
    if (window_data* p = find_window(s, w.parent))
        p->children.erase(std::remove(p->children.begin(), p->children.end(), window), p->children.end());
    s.zorder.erase(std::remove(s.zorder.begin(), s.zorder.end(), window), s.zorder.end());
    if (s.capture == window) s.capture = nullptr;
    if (s.foreground == window) s.foreground = nullptr;
    if (s.last_press_window == window) s.last_press_window = nullptr;
    // Called with the state's lock held, so it must not take that lock. It also runs for a
    // top-level window whose creation failed before it was listed.
    if (!w.parent) remote_window_destroyed(window);
    // w refers into the table entry, so the count has to go down before the entry is erased.
    --w.cls->windows;
    s.windows.erase(it);
    backend_changed();
    return true;
}

}  // namespace

void set_window_title(hwnd window, std::u16string_view title)
{
    std::u16string listed_class;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = find_window(s, window);
        if (!w || w->destroying) return;
        w->title = std::u16string(title);
        // Child windows have no record for other processes, so for them the stored title is all
        // there is to change.
        if (w->parent || (w->style & ws_child)) return;
        listed_class = w->cls->name;
    }
    // The class name was copied under the lock, as the window may be gone by now. The same call as
    // at creation passes on the new title.
    remote_window_created(window, listed_class, std::u16string(title));
}

}  // namespace detail

// A window can be destroyed only by the thread that owns it; others get error_access_denied. Its
// children and the windows it owns go first, then its procedure gets the two closing messages, and
// then it leaves the tables.
bool destroy_window(hwnd window)
{
    system_state& s = sys();
    std::vector<hwnd> dependants;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = checked(s, window);
        if (!w) return false;
        if (!w->queue || w->queue->thread_id != win::get_current_thread_id()) {
            win::set_last_error(win::error_access_denied);
            return false;
        }
        // A handler of the closing messages may call destroy_window again; the flag makes that a
        // success without a second round.
        if (w->destroying) return true;
        w->destroying = true;
        w->visible = false;
        // A copy, since each child destroyed below removes itself from the real list.
        dependants = w->children;
        for (auto& [key, other] : s.windows)
            if (other->owner == window) dependants.push_back(reinterpret_cast<hwnd>(key));
    }
    // The lock is free here because each call takes it again and runs window procedures. A
    // dependant that a handler has already destroyed is refused by its stale handle.
    for (hwnd d : dependants) destroy_window(d);
    send_message_w(window, wm_destroy, 0, 0);
    send_message_w(window, wm_ncdestroy, 0, 0);
    return destroy_one(window);
}

// The answers let things go ahead: 1 to wm_nccreate allows the creation, and 1 to
// wm_queryendsession agrees to the log-off.
lresult def_window_proc_w(hwnd window, uint32_t message, wparam, lparam)
{
    switch (message) {
    case wm_nccreate: return 1;
    case wm_paint: {
        paint_struct ps;
        begin_paint(window, &ps);
        end_paint(window, &ps);
        return 0;
    }
    // Closing destroys the window unless its procedure handles wm_close itself and does not pass
    // it on here.
    case wm_close: destroy_window(window); return 0;
    case wm_queryendsession: return 1;
    default: return 0;
    }
}

bool is_window(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    return find_window(s, window) != nullptr;
}

bool is_window_visible(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // A window counts as visible only if its ancestors are visible too. For an unknown handle the
    // loop does not run at all, and the lookup after it gives false.
    for (window_data* w = find_window(s, window); w; w = find_window(s, w->parent))
        if (!w->visible) return false;
    return find_window(s, window) != nullptr;
}

hwnd get_parent(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    // A child gives its parent, a top-level window its owner. Null is also the plain answer for a
    // window with neither, and then no error is set.
    return w ? (w->parent ? w->parent : w->owner) : nullptr;
}

uint32_t get_window_thread_id(hwnd window)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    return w && w->queue ? w->queue->thread_id : 0;
}

uint32_t get_current_thread_id() { return win::get_current_thread_id(); }

// Queues the message and returns without waiting for it. A null window makes it a message to the
// calling thread itself.
bool post_message_w(hwnd window, uint32_t message, wparam w, lparam l)
{
    if (!window) return post_thread_message_w(win::get_current_thread_id(), message, w, l);
    // The broadcast value is tested first: on Windows it is 0xFFFF, an odd number, which would
    // otherwise pass for a handle of another process.
    if (window != hwnd_broadcast && is_remote_handle(window)) return remote_post_message(window, message, w, l);
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    if (window == hwnd_broadcast) {
        for (hwnd top : s.zorder)
            if (window_data* d = find_window(s, top)) post_locked(s, *d, message, w, l);
        return true;
    }
    window_data* d = checked(s, window);
    if (!d) return false;
    // Tested here because post_locked drops a message for an ended thread silently, and the caller
    // is to learn of it.
    if (!d->queue || !d->queue->alive) {
        win::set_last_error(error_invalid_window_handle);
        return false;
    }
    post_locked(s, *d, message, w, l);
    return true;
}

bool post_thread_message_w(uint32_t thread_id, uint32_t message, wparam w, lparam l)
{
    // Makes the calling thread's queue if there is none yet, so a thread can post to itself before
    // it first asks for messages. Another thread without a queue is refused. It has to come before
    // the lock, which current_queue may take.
    if (thread_id == win::get_current_thread_id()) current_queue();
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.queues.find(thread_id);
    auto q = it == s.queues.end() ? nullptr : it->second.lock();
    if (!q || !q->alive) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    msg m;
    m.message = message;
    m.w = w;
    m.l = l;
    m.time = win::get_tick_count();
    m.pt = s.cursor;
    q->posted.push_back(queued_msg{m, false});
    wake_queue(*q);
    return true;
}

// Returns the procedure's answer. On the window's own thread it is a direct call; for another
// thread's window an item goes into that thread's queue and the caller waits. The lock must not be
// held by the caller.
lresult send_message_w(hwnd window, uint32_t message, wparam w, lparam l)
{
    if (window != hwnd_broadcast && is_remote_handle(window)) return remote_send_message(window, message, w, l);
    auto own = current_queue();
    system_state& s = sys();
    std::unique_lock<std::mutex> guard(s.lock);
    if (window == hwnd_broadcast) {
        // Sends to a copy of the list with the lock released, as the handlers may create, destroy
        // or reorder windows. A window gone by its turn is refused by the send.
        std::vector<hwnd> tops = s.zorder;
        guard.unlock();
        for (hwnd top : tops) send_message_w(top, message, w, l);
        return 0;
    }
    call_target t = target_of(s, window);
    if (!t.proc) {
        win::set_last_error(error_invalid_window_handle);
        return 0;
    }
    // A window without a queue belongs to no thread, so its procedure runs on the caller's.
    if (!t.queue || t.queue == own) {
        guard.unlock();
        return t.proc(window, message, w, l);
    }
    if (!t.queue->alive) return 0;
    // Shared by both threads, so it stays valid whichever of them lets go of it first.
    auto item = std::make_shared<sent_item>();
    item->window = window;
    item->message = message;
    item->w = w;
    item->l = l;
    item->sender = own;
    t.queue->sent.push_back(item);
    wake_queue(*t.queue);
    // While waiting, the thread answers messages sent to it; otherwise two threads sending to each
    // other would both wait forever. If the receiving thread ends, end_thread_queue sets done and
    // the result stays 0.
    while (!item->done) {
        if (!own->sent.empty())
            serve_sent(s, *own, guard);
        else
            own->wake.wait(guard);
    }
    return item->result;
}

namespace detail {

void end_desktop_session()
{
    std::vector<hwnd> tops;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        // Collected first, since the sends need the lock free. Windows without a queue are the
        // shell's own and are not asked.
        for (hwnd top : s.zorder)
            if (const window_data* w = find_window(s, top); w && w->queue) tops.push_back(top);
    }
    // Every window hears the question first, then the end; a window that a
    // handler destroyed meanwhile is skipped by the send.
    for (hwnd top : tops) send_message_w(top, wm_queryendsession, 0, lparam(endsession_logoff));
    // The 1 says that the session really ends. It is sent whatever the windows answered to the
    // question.
    for (hwnd top : tops) send_message_w(top, wm_endsession, 1, lparam(endsession_logoff));
    // _exit runs neither exit handlers nor static destructors and does not flush stdio, so
    // buffered output is written out here.
    std::fflush(nullptr);
    _exit(1);
}

}  // namespace detail

void post_quit_message(int32_t exit_code)
{
    auto q = current_queue();
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    // Quit is a flag and not a queued message: take_message reports it only when no fitting posted
    // message is left. A second call before that replaces the exit code.
    q->quit = true;
    q->quit_code = exit_code;
    wake_queue(*q);
}

// Gives 1 for a message, 0 for wm_quit and -1 for a bad window handle, so a loop that tests only
// for non-zero would go on after an error.
int32_t get_message_w(msg* out, hwnd window, uint32_t min, uint32_t max)
{
    auto q = current_queue();
    system_state& s = sys();
    std::unique_lock<std::mutex> guard(s.lock);
    if (window && !find_window(s, window)) {
        win::set_last_error(error_invalid_window_handle);
        return -1;
    }
    for (;;) {
        // Sent messages and tasks are handled here inside the call and are not returned to the
        // caller. They run before each look at the queue, also after a wake that brought nothing
        // to take.
        serve_sent(s, *q, guard);
        if (take_message(s, *q, out, window, min, max, true)) return out->message == wm_quit ? 0 : 1;
        backend_wait(*q, guard, -1);
    }
}

bool peek_message_w(msg* out, hwnd window, uint32_t min, uint32_t max, uint32_t remove)
{
    auto q = current_queue();
    system_state& s = sys();
    std::unique_lock<std::mutex> guard(s.lock);
    // Looking for messages also answers the ones sent by other threads, even if nothing is
    // returned afterwards.
    serve_sent(s, *q, guard);
    return take_message(s, *q, out, window, min, max, (remove & pm_remove) != 0);
}

bool wait_message(uint32_t timeout_ms)
{
    auto q = current_queue();
    system_state& s = sys();
    std::unique_lock<std::mutex> guard(s.lock);
    msg probe;
    auto ready = [&] {
        // The probe uses remove = false, so the message it finds stays in place for the call that
        // takes it.
        return !q->sent.empty() || !q->tasks.empty() || take_message(s, *q, &probe, nullptr, 0, 0, false);
    };
    // A fixed end point, so that wakes without a message do not lengthen the whole wait. It is not
    // used when timeout_ms is 0xFFFFFFFF, which waits without limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!ready()) {
        int32_t left = -1;
        if (timeout_ms != 0xFFFFFFFF) {
            const auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The cast drops fractions, so less than a millisecond left counts as run out. A
            // timeout of 0 thus only reports whether something is ready now.
            if (rest.count() <= 0) return false;
            // backend_wait takes a signed 32-bit count. A wait of 3000000000 ms is cut to
            // 2147483647, and the loop then waits for the rest.
            left = int32_t(std::min<int64_t>(rest.count(), INT32_MAX));
        }
        backend_wait(*q, guard, left);
    }
    return true;
}

lresult dispatch_message_w(const msg* m)
{
    if (!m || !m->window) return 0;
    wnd_proc proc;
    {
        system_state& s = sys();
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = find_window(s, m->window);
        // A window's procedure runs on its own thread only; a message for another thread's window,
        // or one gone since it was taken, is ignored with 0.
        if (!w || !w->queue || w->queue->thread_id != win::get_current_thread_id()) return 0;
        proc = w->proc;
    }
    return proc ? proc(m->window, m->message, m->w, m->l) : 0;
}

// Turns a key press into a wm_char for letters, digits and a few control keys. Key 'A' (65) gives
// 'A' with shift and 'a' (97) without, while digits ignore shift. For other keys it returns false
// and posts nothing.
bool translate_message(const msg* m)
{
    if (!m || m->message != wm_keydown) return false;
    const uint32_t vk = uint32_t(m->w);
    const bool shift = get_key_state(vk_shift) < 0;
    char16_t c = 0;
    if (vk == vk_escape || vk == vk_return || vk == vk_back || vk == vk_tab || vk == vk_space)
        c = char16_t(vk);
    else if (vk >= '0' && vk <= '9')
        c = char16_t(vk);
    else if (vk >= 'A' && vk <= 'Z')
        c = char16_t(shift ? vk : vk + 32);
    if (!c) return false;
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = find_window(s, m->window);
    if (!w || !w->queue) return false;
    // The character comes before anything posted after the key.
    msg ch = *m;
    // The rest of the copy stays, so the character carries the key's window, l, time and point.
    ch.message = wm_char;
    ch.w = c;
    w->queue->posted.push_front(queued_msg{ch, false});
    return true;
}

bool is_dialog_message_w(hwnd, msg*) { return false; }

// Returns whether the window was visible before, not whether the call succeeded: showing a hidden
// window gives false.
bool show_window(hwnd window, int32_t command)
{
    system_state& s = sys();
    bool was_visible;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = checked(s, window);
        if (!w) return false;
        was_visible = w->visible;
        if (command == sw_hide || command == sw_minimize || command == sw_showminimized ||
            command == sw_showminnoactive) {
            w->visible = false;
            // A hidden window must not keep the mouse capture or remain the foreground window.
            if (s.capture == window) s.capture = nullptr;
            if (s.foreground == window) s.foreground = nullptr;
            backend_changed();
            return was_visible;
        }
        w->visible = true;
        backend_changed();
        if (!was_visible) invalidate_all(*w);
        // Children, windows with ws_ex_noactivate and the two no-activate commands are shown
        // without changing the foreground window or the z-order.
        const bool activate = command != sw_showna && command != sw_shownoactivate &&
                              !(w->ex_style & ws_ex_noactivate) && !w->parent;
        if (activate) {
            s.foreground = window;
            bring_to_top(s, window, w->topmost);
        }
    }
    return was_visible;
}

namespace {

// Does the work of set_window_pos, either at once or as a task on the window's thread. It takes
// the lock itself and looks the window up again, since a queued task may run after the window is
// gone.
bool apply_window_pos(hwnd window, hwnd after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags)
{
    system_state& s = sys();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = checked(s, window);
        if (!w) return false;
        if (!(flags & swp_nomove)) {
            const int32_t width = rect_width(w->area), height = rect_height(w->area);
            w->area = rect{x, y, x + width, y + height};
        }
        if (!(flags & swp_nosize)) {
            // Measured from the corner the move above has just set: a window moved to 10,20 and
            // sized 200x50 ends up as 10,20 to 210,70.
            w->area.right = w->area.left + std::max(0, cx);
            w->area.bottom = w->area.top + std::max(0, cy);
            resize_pixels(*w);
            // A layered picture comes from the program's last layered update, so a new size does
            // not ask such a window to paint.
            if (!w->layered_content) invalidate_all(*w);
        }
        if (!(flags & swp_nozorder) && !w->parent) {
            if (after == hwnd_topmost) {
                w->topmost = true;
                // The style bit is kept in step with the topmost flag, so get_window_long_ptr_w
                // reports the band the window is in.
                w->ex_style |= ws_ex_topmost;
                bring_to_top(s, window, true);
            } else if (after == hwnd_notopmost) {
                w->topmost = false;
                w->ex_style &= ~ws_ex_topmost;
                bring_to_top(s, window, false);
            } else if (after == hwnd_top) {
                bring_to_top(s, window, w->topmost);
            } else if (after == hwnd_bottom) {
                auto& z = s.zorder;
                z.erase(std::remove(z.begin(), z.end(), window), z.end());
                z.push_back(window);
            } else if (find_window(s, after) && after != window) {
                auto& z = s.zorder;
                z.erase(std::remove(z.begin(), z.end(), window), z.end());
                z.insert(std::find(z.begin(), z.end(), after) + 1, window);
            }
        }
        if (flags & swp_showwindow) {
            // Tested before visible is set, so that only a window that was hidden is marked for a
            // full repaint.
            if (!w->visible) invalidate_all(*w);
            w->visible = true;
        }
        if (flags & swp_hidewindow) {
            w->visible = false;
            if (s.capture == window) s.capture = nullptr;
        }
        backend_changed();
    }
    return true;
}

}  // namespace

bool set_window_pos(hwnd window, hwnd after, int32_t x, int32_t y, int32_t cx, int32_t cy, uint32_t flags)
{
    system_state& s = sys();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        window_data* w = checked(s, window);
        if (!w) return false;
        if (w->queue && w->queue->thread_id != win::get_current_thread_id() && (flags & swp_asyncwindowpos)) {
            if (!w->queue->alive) return false;
            // The arguments are copied into the task, as the caller's frame is gone when it runs.
            // True then means queued, not yet placed.
            w->queue->tasks.push_back([=] { apply_window_pos(window, after, x, y, cx, cy, flags); });
            wake_queue(*w->queue);
            return true;
        }
    }
    // The lock is released by now, which apply_window_pos needs because it takes it itself.
    return apply_window_pos(window, after, x, y, cx, cy, flags);
}

bool move_window(hwnd window, int32_t x, int32_t y, int32_t cx, int32_t cy, bool)
{
    return set_window_pos(window, nullptr, x, y, cx, cy, swp_nozorder | swp_noactivate);
}

bool get_window_rect(hwnd window, rect* out)
{
    if (is_foreign_handle(window)) return out && backend_foreign_rect(window, *out);
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w || !out) return false;
    *out = screen_rect(s, *w);
    return true;
}

bool get_client_rect(hwnd window, rect* out)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w || !out) return false;
    *out = rect{0, 0, rect_width(w->area), rect_height(w->area)};
    return true;
}

bool client_to_screen(hwnd window, point* p)
{
    rect r;
    // The client origin is the window's own corner, as windows have no frame here. Going through
    // get_window_rect makes this work for a desktop back end's foreign handles too.
    if (!p || !get_window_rect(window, &r)) return false;
    p->x += r.left;
    p->y += r.top;
    return true;
}

bool screen_to_client(hwnd window, point* p)
{
    rect r;
    if (!p || !get_window_rect(window, &r)) return false;
    p->x -= r.left;
    p->y -= r.top;
    return true;
}

// Adds an area in client coordinates, or the whole window when area is null, to what wm_paint will
// report.
bool invalidate_rect(hwnd window, const rect* area, bool erase)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return false;
    const rect whole{0, 0, rect_width(w->area), rect_height(w->area)};
    rect r = area ? *area : whole;
    r.left = std::max(r.left, 0);
    r.top = std::max(r.top, 0);
    r.right = std::min(r.right, whole.right);
    r.bottom = std::min(r.bottom, whole.bottom);
    // An area wholly outside the window leaves nothing to paint, which still counts as success.
    if (rect_empty(r)) return true;
    // One rectangle is kept, the bounds of both: 0,0 to 10,10 joined with 50,50 to 60,60 becomes
    // 0,0 to 60,60.
    if (w->has_update) {
        w->update.left = std::min(w->update.left, r.left);
        w->update.top = std::min(w->update.top, r.top);
        w->update.right = std::max(w->update.right, r.right);
        w->update.bottom = std::max(w->update.bottom, r.bottom);
    } else {
        w->update = r;
    }
    w->has_update = true;
    // A request to erase stays in force even if a later call does not ask for it.
    w->erase = w->erase || erase;
    // Nothing is queued for painting, so a waiting thread has to be woken to look for windows with
    // an update area.
    if (w->queue) wake_queue(*w->queue);
    return true;
}

bool validate_rect(hwnd window, const rect*)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return false;
    w->has_update = false;
    w->erase = false;
    w->update = rect{};
    return true;
}

bool get_update_rect(hwnd window, rect* out, bool)
{
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    window_data* w = checked(s, window);
    if (!w) return false;
    if (out) *out = w->has_update ? w->update : rect{};
    return w->has_update;
}

uint32_t register_window_message_a(const char* name)
{
    if (!name || !*name) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    std::string key(name);
    // Names are folded to lower case, so spellings that differ only in case share one number. The
    // cast is needed because tolower is undefined for negative char values.
    for (char& c : key) c = char(std::tolower(static_cast<unsigned char>(c)));
    system_state& s = sys();
    std::lock_guard<std::mutex> guard(s.lock);
    auto it = s.registered_messages.find(key);
    if (it != s.registered_messages.end()) return it->second;
    // Numbers run from 0xC000 to 0xFFFF, 16384 names in all, and are not given back. The counter
    // is 32 bits wide, so it can reach 0x10000 and stop here without wrapping round.
    if (s.next_registered_message > 0xFFFF) {
        win::set_last_error(win::error_not_enough_memory);
        return 0;
    }
    return s.registered_messages[key] = s.next_registered_message++;
}

}  // namespace gui
