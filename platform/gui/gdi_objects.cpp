// gdi_objects.cpp: the object table behind bitmap and icon handles. A handle
// is a key into the table, never dereferenced, so a stale or foreign handle
// is refused rather than followed.
#include "platform/gui/gdi_objects.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <variant>

#include "platform/gui/gdi_table.h"
#include "platform/gui/region.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Keeps bitmaps, icons and fonts in one map guarded by a mutex, with the map key cast to a pointer
// as the handle. Creating calls build a complete object and then insert it; queries look it up by
// key and kind and hold a shared pointer while they read, so a delete on another thread can't free
// it under them. Icon queries and image copies insert new objects, which count against the same
// quota and need their own delete. Failures in the table's lookups and inserts are reported
// through the last error.
constexpr uint32_t error_not_enough_quota = 1816;

struct bitmap_data {
    int32_t width = 0, height = 0;
    uint16_t bits_pixel = 32;
    bool dib_section = false;
    bool top_down = false;       // a section made with a negative height
    std::vector<uint8_t> bits;   // rows of width_bytes(), bottom-up unless top_down
    // Rounds a row up to whole 32-bit units: 33 pixels at 1 bit give (33 + 31) / 32 = 2 units, so
    // 8 bytes, while 32 pixels fit in 4.
    int32_t width_bytes() const { return (width * bits_pixel + 31) / 32 * 4; }
};

struct icon_data {
    bitmap_data color, mask;
};

struct font_data {
    logfont_w description;
};

using object = std::variant<bitmap_data, icon_data, font_data>;

class object_table {
public:
    // Returns 0 when the quota, shared by all three kinds, is reached. Keys go up by 4 (0x1004,
    // 0x1008) and are not handed out again after an erase, so an old handle can't come to name a
    // newer object.
    uintptr_t insert(object o)
    {
        std::lock_guard<std::mutex> guard(lock);
        if (objects.size() >= gdi_object_quota) return 0;
        const uintptr_t key = next;
        next += 4;
        objects.emplace(key, std::make_shared<object>(std::move(o)));
        return key;
    }
    // The shared pointer is copied under the lock, so the object survives an erase that happens
    // after the lock is released.
    std::shared_ptr<object> find(uintptr_t key)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = objects.find(key);
        return it == objects.end() ? nullptr : it->second;
    }
    // The kind must match as well as the key, so destroy_icon can't remove a bitmap and
    // delete_object can't remove an icon from this table.
    template <class T>
    bool erase(uintptr_t key)
    {
        std::lock_guard<std::mutex> guard(lock);
        auto it = objects.find(key);
        if (it == objects.end() || !std::holds_alternative<T>(*it->second)) return false;
        objects.erase(it);
        return true;
    }
    uint32_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return uint32_t(objects.size());
    }

private:
    std::mutex lock;
    std::map<uintptr_t, std::shared_ptr<object>> objects;
    uintptr_t next = 0x1004;   // never null, never a small integer
};

object_table& table()
{
    static object_table* t = new object_table;   // handles may outlive static destruction
    return *t;
}

// The result points into the object that keep holds, so keep must outlive it. A key of another
// kind fails just like an unknown one.
template <class T>
const T* find_as(uintptr_t key, std::shared_ptr<object>& keep)
{
    keep = table().find(key);
    const T* p = keep ? std::get_if<T>(keep.get()) : nullptr;
    if (!p) win::set_last_error(win::error_invalid_handle);
    return p;
}

template <class H>
H insert_as(object o)
{
    const uintptr_t key = table().insert(std::move(o));
    if (!key) win::set_last_error(error_not_enough_quota);
    return reinterpret_cast<H>(key);
}

}  // namespace

hicon create_icon(const icon_image& image)
{
    if (image.width == 0 || image.height == 0 || image.pixels.size() != size_t(image.width) * image.height ||
        image.mask.size() != image.pixels.size()) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    icon_data icon;
    icon.color.width = icon.mask.width = int32_t(image.width);
    icon.color.height = icon.mask.height = int32_t(image.height);
    // The colour bitmap stays at the default 32 bits.
    icon.mask.bits_pixel = 1;
    icon.color.bits.resize(size_t(icon.color.width_bytes()) * image.height);
    icon.mask.bits.resize(size_t(icon.mask.width_bytes()) * image.height);
    for (uint32_t y = 0; y < image.height; ++y) {
        // The image's first row goes to the end of the buffer, since these bitmaps are bottom-up:
        // with height 16, y 0 lands in row 15.
        const uint32_t row = image.height - 1 - y;
        uint8_t* c = icon.color.bits.data() + size_t(icon.color.width_bytes()) * row;
        uint8_t* m = icon.mask.bits.data() + size_t(icon.mask.width_bytes()) * row;
        std::memcpy(c, &image.pixels[size_t(y) * image.width], size_t(image.width) * 4);
        // The leftmost pixel is the highest bit: x 10 sets 0x80 >> 2 = 0x20 in byte 1. The resize
        // zeroed the buffer, so only set pixels need writing.
        for (uint32_t x = 0; x < image.width; ++x)
            if (image.mask[size_t(y) * image.width + x]) m[x / 8] |= uint8_t(0x80 >> (x % 8));
    }
    return insert_as<hicon>(std::move(icon));
}

bool destroy_icon(hicon icon)
{
    if (table().erase<icon_data>(reinterpret_cast<uintptr_t>(icon))) return true;
    win::set_last_error(win::error_invalid_handle);
    return false;
}

bool get_icon_info_ex_w(hicon icon, icon_info_ex* info)
{
    if (!info || info->size != sizeof(icon_info_ex)) {
        win::set_last_error(win::error_invalid_parameter);
        return false;
    }
    std::shared_ptr<object> keep;
    const icon_data* data = find_as<icon_data>(reinterpret_cast<uintptr_t>(icon), keep);
    if (!data) return false;
    // Both bitmaps are copies with handles of their own, so they stay valid after the icon is
    // destroyed.
    const hbitmap mask = insert_as<hbitmap>(data->mask);
    if (!mask) return false;
    const hbitmap color = insert_as<hbitmap>(data->color);
    // The mask is already in the table and the caller will not get its handle, so it is removed
    // here. The quota error set by the failed insert remains.
    if (!color) {
        delete_object(mask);
        return false;
    }
    // Clears everything after the size field, so the resource id and both names come back zero.
    std::memset(reinterpret_cast<char*>(info) + sizeof info->size, 0, sizeof *info - sizeof info->size);
    info->icon = 1;
    // The hotspot is reported as the centre: a 32 by 32 icon gives 16, 16.
    info->x_hotspot = uint32_t(data->color.width / 2);
    info->y_hotspot = uint32_t(data->color.height / 2);
    info->mask = mask;
    info->color = color;
    return true;
}

void* copy_image(void* image, uint32_t type, int32_t cx, int32_t cy, uint32_t flags)
{
    if (type != image_bitmap || cx != 0 || cy != 0) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    std::shared_ptr<object> keep;
    const bitmap_data* source = find_as<bitmap_data>(reinterpret_cast<uintptr_t>(image), keep);
    if (!source) return nullptr;
    // Copies the pixels too, so later changes to one bitmap don't show in the other. Depth and row
    // order carry over; only the section flag follows the request.
    bitmap_data copy = *source;
    copy.dib_section = (flags & lr_createdibsection) != 0;
    return insert_as<hbitmap>(std::move(copy));
}

hfont create_font_indirect_w(const logfont_w* font)
{
    if (!font) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    font_data f{*font};
    // Forces a terminator, so a face name that fills the whole array still ends inside it.
    f.description.face_name[lf_facesize - 1] = 0;
    const uintptr_t key = table().insert(f);
    if (!key) win::set_last_error(error_not_enough_quota);
    return reinterpret_cast<hfont>(key);
}

int32_t get_object_w(hgdiobj handle, int32_t size, void* out)
{
    std::shared_ptr<object> keep;
    // For a bitmap this first lookup fails and sets the last error before the second succeeds, so
    // the last error means something only when the result is 0.
    if (const font_data* f = find_as<font_data>(reinterpret_cast<uintptr_t>(handle), keep)) {
        if (!out) return int32_t(sizeof(logfont_w));
        if (size < int32_t(sizeof(logfont_w))) {
            win::set_last_error(win::error_invalid_parameter);
            return 0;
        }
        std::memcpy(out, &f->description, sizeof(logfont_w));
        return int32_t(sizeof(logfont_w));
    }
    const bitmap_data* b = find_as<bitmap_data>(reinterpret_cast<uintptr_t>(handle), keep);
    if (!b) return 0;
    // A null buffer asks for the size needed, and size is then not looked at.
    if (!out) return int32_t(sizeof(bitmap));
    if (size < int32_t(sizeof(bitmap))) {
        win::set_last_error(win::error_invalid_parameter);
        return 0;
    }
    bitmap r{};
    r.width = b->width;
    r.height = b->height;
    r.width_bytes = b->width_bytes();
    r.planes = 1;
    r.bits_pixel = b->bits_pixel;
    // The object stays in the table until deleted, so its pixels stay put.
    r.bits = b->dib_section ? const_cast<uint8_t*>(b->bits.data()) : nullptr;
    std::memcpy(out, &r, sizeof r);
    return int32_t(sizeof r);
}

bool delete_object(hgdiobj object)
{
    const uintptr_t key = reinterpret_cast<uintptr_t>(object);
    // Each attempt checks the kind, so trying them in turn removes at most one object. Icons match
    // neither erase and go through destroy_icon.
    if (table().erase<bitmap_data>(key) || table().erase<font_data>(key) || delete_region(object)) return true;
    win::set_last_error(win::error_invalid_handle);
    return false;
}

uint32_t gdi_object_count() { return table().count(); }

hbitmap insert_bitmap(bitmap_rows rows)
{
    bitmap_data b;
    b.width = rows.width;
    b.height = rows.height;
    b.bits_pixel = rows.bits_pixel;
    b.dib_section = rows.dib_section;
    b.top_down = rows.top_down;
    b.bits = std::move(rows.bits);
    // The rows must fill the buffer exactly, padding included, because readers step by
    // width_bytes. Width 3 at 24 bits takes 12 bytes a row, so height 2 needs 24.
    if (b.bits.size() != size_t(b.width_bytes()) * size_t(b.height)) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    return insert_as<hbitmap>(std::move(b));
}

bool with_bitmap(hgdiobj handle, const std::function<void(bitmap_view)>& use)
{
    std::shared_ptr<object> keep;
    const bitmap_data* b = find_as<bitmap_data>(reinterpret_cast<uintptr_t>(handle), keep);
    if (!b) return false;
    // Runs without the table's lock, so the callback may use other calls here, even delete this
    // handle; keep holds the pixels until it returns. The view points at the stored bits, so
    // writes change the bitmap itself.
    use(bitmap_view{b->width, b->height, b->bits_pixel, b->width_bytes(), b->top_down, b->dib_section,
                    const_cast<uint8_t*>(b->bits.data())});
    return true;
}

}  // namespace gui
