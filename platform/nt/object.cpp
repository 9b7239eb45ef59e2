// object.cpp: the kernel handle table: slots of referenced objects, handle
// values four times the slot number plus four.
#include "platform/nt/object.h"

#include <mutex>
#include <vector>

namespace nt {
namespace {
// Gives out small numeric handles for shared objects and finds the object again from its handle.
// Inserting stores a reference in a free or new slot, a lookup copies that reference out to the
// caller, and closing empties the slot and queues it for reuse. One lock guards the slots, the
// free list and the open count, so the three stay in step.
struct table {
    std::mutex lock;
    std::vector<std::shared_ptr<handle_object>> slots;
    std::vector<size_t> free_slots;
    uint32_t open = 0;
};
table& the_table()
{
    static table* t = new table;   // handles may be closed by code that runs at exit
    return *t;
}

constexpr size_t max_handles = 1 << 24;

// Slot 2 has handle 12, and 12 / 4 - 1 gives 2 back. Zero must be refused, since the subtraction
// would wrap; callers still compare the slot with the table's size.
bool slot_of(handle h, size_t& slot)
{
    auto v = reinterpret_cast<uintptr_t>(h);
    if (v == 0 || v % 4 != 0 || v / 4 > max_handles) return false;
    slot = v / 4 - 1;
    return true;
}
}  // namespace

handle insert_handle(std::shared_ptr<handle_object> object)
{
    if (!object) return nullptr;
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    size_t slot;
    if (!t.free_slots.empty()) {
        slot = t.free_slots.back();
        t.free_slots.pop_back();
        t.slots[slot] = std::move(object);
    } else {
        if (t.slots.size() >= max_handles) return nullptr;
        slot = t.slots.size();
        t.slots.push_back(std::move(object));
    }
    ++t.open;
    return reinterpret_cast<handle>((slot + 1) * 4);
}

std::shared_ptr<handle_object> reference_object(handle h)
{
    size_t slot;
    if (!slot_of(h, slot)) return nullptr;
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    return slot < t.slots.size() ? t.slots[slot] : nullptr;
}

status close(handle h)
{
    std::shared_ptr<handle_object> last;   // destroyed outside the table's lock
    size_t slot;
    if (!slot_of(h, slot)) return status::invalid_handle;
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    if (slot >= t.slots.size() || !t.slots[slot]) return status::invalid_handle;
    // The move leaves the slot null, by which a second close or a late lookup knows that the
    // handle is gone.
    last = std::move(t.slots[slot]);
    t.free_slots.push_back(slot);
    --t.open;
    return status::success;
}

uint32_t open_handle_count()
{
    table& t = the_table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.open;
}

}  // namespace nt
