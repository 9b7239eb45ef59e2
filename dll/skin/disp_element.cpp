// disp_element.cpp: the keys that every element kind reads.
#include "dll/skin/disp_element.h"

#include "dll/skin/skin_error.h"
#include "dll/skin/skin_window.h"
#include "common/strutil/edit.h"

namespace skin {

std::atomic<uint32_t> update_tick{0};

void disp_element::read_params(skin_section& reader)
{
    window = reader.window;
    const uint32_t alpha = uint32_t(reader.get_int(u"alpha_val", 255));
    if (alpha > 255) throw skin_error(&reader, u"Alpha_val not in range [0-255]");
    params.alpha = uint8_t(alpha);
    if (reader.get_int(u"force_blit", 0) != 0) params.force_blit = true;
    // "none" empties the list, so a section without transforms of its own
    // takes those of [All] and one that says "none" has none.
    if (!reader.read_transforms(params.transforms) && cl::to_lower_w(reader.get_string(u"transform1")) != u"none")
        params.transforms = reader.all_transforms;
    if (reader.get_int(u"print_allowed", 1) == 0) print_allowed_flag = false;
}

void disp_element::invalidate_rect()
{
    if (window) window->invalidate_area(r);
}

}  // namespace skin
