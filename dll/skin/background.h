// background.h: a skin's background from the keys of [All]: the bitmap, its
// further layers blended centred onto it, its mask and its overall alpha.
#pragma once

#include "dll/skin/canvas.h"
#include "dll/skin/skin_section.h"

namespace skin {

// Builds background with the window's drawing parameters and the reader's
// transparent colour (the reader stands in [All]); throws skin_error.
void load_background(canvas& background, const draw_params& p, const skin_section& reader, bool error_boxes);

}  // namespace skin
