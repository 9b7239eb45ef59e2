// bitmap_cache.h: the process-wide list of loaded skin bitmaps, shared by
// full path and transform list and counted by their users.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dll/skin/canvas.h"

namespace skin {

class bitmap_cache {
public:
    struct entry_view {
        int32_t use_count;
        const canvas* bitmap;
        std::u16string path;
        size_t transforms;
    };

    // The shared bitmap of the file for p's transforms; a new one is loaded
    // with load_gdiplus_bitmap (transparent colour and error boxes of the
    // first load decide). False, with out null, when it cannot be loaded.
    static bool load(canvas*& out, std::u16string_view file, const draw_params& p, uint32_t transparent_color,
                     bool error_boxes);
    // One use back; the last frees the bitmap. Null or unknown: nothing.
    static void release(const canvas* bitmap);
    // The entries in their order (tests and the benchmark look at them).
    static std::vector<entry_view> entries();
};

// The lower-cased full path of a name, as the cache keys it.
std::u16string cache_path(std::u16string_view file);

}  // namespace skin
