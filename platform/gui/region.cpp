// region.cpp: regions as lists of rectangles in a table of their own; a
// union keeps the rectangles of both sides (overlaps do no harm to the
// questions asked of a region here).
#include "platform/gui/region.h"

#include <map>
#include <mutex>

#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// The state shared by every function here. The mutex guards both the map and the next key; a
// region handle is just its key cast to a pointer and is never dereferenced, so a stale or foreign
// handle is simply not found.
struct region_table {
    std::mutex lock;
    std::map<uintptr_t, std::vector<region_rect>> regions;
    uintptr_t next = 0x9000004;
};

region_table& table()
{
    static region_table* t = new region_table;   // regions may outlive static destruction
    return *t;
}

// Goes by the number of stored rectangles: 0 is null_region, 1 simple_region, 2 or more
// complex_region.
int32_t kind_of(const std::vector<region_rect>& rects)
{
    return rects.empty() ? null_region : rects.size() == 1 ? simple_region : complex_region;
}

// The caller must already hold the table's lock, and must keep it while using the pointer, since
// delete_region could otherwise destroy the vector under it. Taking the lock in here would
// deadlock, as std::mutex is not recursive.
std::vector<region_rect>* find(hrgn region)
{
    auto it = table().regions.find(reinterpret_cast<uintptr_t>(region));
    return it == table().regions.end() ? nullptr : &it->second;
}

}  // namespace

hrgn create_rect_rgn(int32_t left, int32_t top, int32_t right, int32_t bottom)
{
    std::lock_guard<std::mutex> guard(table().lock);
    if (table().regions.size() >= gdi_object_quota) {
        win::set_last_error(1816);   // not enough quota
        return nullptr;
    }
    std::vector<region_rect> rects;
    // A rectangle without area is not stored, but the region still gets a handle and counts
    // towards the quota.
    if (left < right && top < bottom) rects.push_back({left, top, right, bottom});
    const uintptr_t key = table().next;
    // Keys only move forward, so the handle of a deleted region is not handed out again for a
    // later one.
    table().next += 4;
    table().regions.emplace(key, std::move(rects));
    return reinterpret_cast<hrgn>(key);
}

int32_t combine_rgn(hrgn dest, hrgn a, hrgn b, int32_t mode)
{
    std::lock_guard<std::mutex> guard(table().lock);
    std::vector<region_rect>* d = find(dest);
    const std::vector<region_rect>* x = find(a);
    const std::vector<region_rect>* y = find(b);
    if (!d || !x || !y || mode != rgn_or) {
        win::set_last_error(win::error_invalid_parameter);
        return region_error;
    }
    // The union is built apart from the table because dest may be a or b: writing into *d directly
    // could change a source while it is still being read. Joining a region of 2 rectangles with
    // one of 1 stores 3.
    std::vector<region_rect> joined = *x;
    joined.insert(joined.end(), y->begin(), y->end());
    *d = std::move(joined);
    return kind_of(*d);
}

int32_t offset_rgn(hrgn region, int32_t dx, int32_t dy)
{
    std::lock_guard<std::mutex> guard(table().lock);
    std::vector<region_rect>* r = find(region);
    if (!r) return region_error;
    // The braces build the whole moved rectangle from the old values before it is assigned. An
    // empty region has nothing to move and still returns null_region, which differs from
    // region_error.
    for (region_rect& x : *r) x = {x.left + dx, x.top + dy, x.right + dx, x.bottom + dy};
    return kind_of(*r);
}

bool pt_in_region(hrgn region, int32_t x, int32_t y)
{
    std::lock_guard<std::mutex> guard(table().lock);
    const std::vector<region_rect>* r = find(region);
    if (!r) return false;
    for (const region_rect& c : *r)
        if (x >= c.left && x < c.right && y >= c.top && y < c.bottom) return true;
    return false;
}

// Returns a copy, so the caller can go through the rectangles after the lock is released.
std::vector<region_rect> region_rects(hrgn region)
{
    std::lock_guard<std::mutex> guard(table().lock);
    const std::vector<region_rect>* r = find(region);
    return r ? *r : std::vector<region_rect>();
}

bool delete_region(hgdiobj object)
{
    std::lock_guard<std::mutex> guard(table().lock);
    // The erased count tells a region from another graphics object: 0 means the handle has no
    // entry here, and nothing was changed.
    return table().regions.erase(reinterpret_cast<uintptr_t>(object)) != 0;
}

uint32_t region_count()
{
    std::lock_guard<std::mutex> guard(table().lock);
    return uint32_t(table().regions.size());
}

}  // namespace gui
