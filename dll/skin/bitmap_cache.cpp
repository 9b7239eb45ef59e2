// bitmap_cache.cpp: the cache list. Skins load and release on the threads
// that load and destroy them; the list's own lock keeps two such threads
// (a tray window and a remote skin) from meeting in it.
#include "dll/skin/bitmap_cache.h"

#include <list>
#include <memory>
#include <mutex>

#include "common/strutil/edit.h"
#include "dll/skin/bitmap_file.h"
#include "platform/win32/path/path_names.h"

namespace skin {

namespace {

struct entry {
    int32_t use_count = 0;
    std::unique_ptr<canvas> bitmap;
    std::u16string path;
    transform_list transforms;
};

struct cache_list {
    std::mutex lock;
    std::list<entry> entries;
};

cache_list& cache()
{
    static cache_list* c = new cache_list;   // elements may be released at exit
    return *c;
}

}  // namespace

std::u16string cache_path(std::u16string_view file)
{
    const std::u16string name(file);
    char16_t full[260];
    const uint32_t n = win::get_full_path_name_w(name.c_str(), 260, full, nullptr);
    return cl::to_lower_w(n > 0 && n < 260 ? std::u16string_view(full, n) : std::u16string_view(name));
}

bool bitmap_cache::load(canvas*& out, std::u16string_view file, const draw_params& p, uint32_t transparent_color,
                        bool error_boxes)
{
    out = nullptr;
    const std::u16string path = cache_path(file);
    std::lock_guard<std::mutex> guard(cache().lock);
    for (entry& e : cache().entries)
        if (e.path == path && e.transforms == p.transforms) {
            ++e.use_count;
            out = e.bitmap.get();
            return true;
        }
    auto bitmap = std::make_unique<canvas>();
    if (!load_gdiplus_bitmap(*bitmap, file, p, transparent_color, error_boxes)) return false;
    out = bitmap.get();
    cache().entries.push_back(entry{1, std::move(bitmap), path, p.transforms});
    return true;
}

void bitmap_cache::release(const canvas* bitmap)
{
    if (!bitmap) return;
    std::lock_guard<std::mutex> guard(cache().lock);
    auto& list = cache().entries;
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->bitmap.get() == bitmap) {
            if (--it->use_count <= 0) list.erase(it);
            return;
        }
}

std::vector<bitmap_cache::entry_view> bitmap_cache::entries()
{
    std::lock_guard<std::mutex> guard(cache().lock);
    std::vector<entry_view> out;
    for (const entry& e : cache().entries) out.push_back({e.use_count, e.bitmap.get(), e.path, e.transforms.size()});
    return out;
}

}  // namespace skin
