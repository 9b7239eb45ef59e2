// handle_table.cpp: handles are slot numbers times four (never 0 or -1), so
// that they look like the platform's and a stale handle is caught.
#include "platform/win32/sync/handle_table.h"

#include <mutex>
#include <vector>

#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
// Process-wide handle state, with its one lock guarding all the other members. An empty pointer in
// slots marks a closed handle, whose index waits in free_slots; slots itself never shrinks.
struct table {
    std::mutex lock;
    std::vector<std::shared_ptr<kernel_object>> slots;   // slot i is handle (i + 1) * 4
    // Used from the back, so the slot closed last is handed out first and its handle value then
    // names the new object.
    std::vector<size_t> free_slots;
    uint32_t open = 0;
};
table& the_table()
{
    static table t;   // lives as long as any static object that holds handles
    return t;
}

constexpr size_t max_handles = 1 << 24;

// Checks the form of a handle and not whether it is open: 4 gives slot 0, 8 gives slot 1, while 0,
// 6 and -1 are refused. Callers still compare the slot with the table's size.
bool slot_of(handle h, size_t& slot)
{
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4 != 0 || v / 4 > max_handles)
        return false;
    slot = v / 4 - 1;
    return true;
}
}  // namespace

handle insert_handle(std::shared_ptr<kernel_object> object)
{
    if (!object) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    size_t slot;
    if (!t.free_slots.empty()) {
        slot = t.free_slots.back();
        t.free_slots.pop_back();
        t.slots[slot] = std::move(object);
    } else {
        if (t.slots.size() >= max_handles) {
            set_last_error(error_not_enough_memory);
            return nullptr;
        }
        slot = t.slots.size();
        t.slots.push_back(std::move(object));
    }
    ++t.open;
    return reinterpret_cast<handle>((slot + 1) * 4);
}

// The returned pointer shares ownership, so the object outlives a close_handle on another thread
// for as long as the caller keeps it.
std::shared_ptr<kernel_object> reference_handle(handle h)
{
    size_t slot;
    if (slot_of(h, slot)) {
        table& t = the_table();
        std::lock_guard<std::mutex> g(t.lock);
        if (slot < t.slots.size() && t.slots[slot])
            return t.slots[slot];
    }
    set_last_error(error_invalid_handle);
    return nullptr;
}

bool close_handle(handle h)
{
    std::shared_ptr<kernel_object> last;   // destroyed outside the table's lock
    size_t slot;
    if (slot_of(h, slot)) {
        table& t = the_table();
        std::lock_guard<std::mutex> g(t.lock);
        if (slot < t.slots.size() && t.slots[slot]) {
            // Moving empties the slot, which makes a second close of the same handle fail until
            // the slot is reused.
            last = std::move(t.slots[slot]);
            t.free_slots.push_back(slot);
            --t.open;
            return true;
        }
    }
    set_last_error(error_invalid_handle);
    return false;
}

void set_invalid_handle_error() noexcept { set_last_error(error_invalid_handle); }

// Counts handles, not objects: two handles on one named event count as two.
uint32_t open_handle_count()
{
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.open;
}

}  // namespace win
