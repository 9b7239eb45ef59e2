// graphics.cpp: cairo image surfaces over DIB sections.
#include "platform/gui/graphics.h"

#include <cairo.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "platform/gui/gdi_table.h"

namespace gui {

namespace {

// cairo and fontconfig keep font caches for the process; they are handed
// back at its end, so that what a program leaks shows apart from them.
void release_font_caches()
{
    // cairo's cached fonts hold on to fontconfig patterns, so cairo lets go first and FcFini then
    // tears down the configuration they came from.
    cairo_debug_reset_static_data();
    FcFini();
}

void release_font_caches_at_exit()
{
    static std::once_flag at_exit;
    std::call_once(at_exit, [] { std::atexit(release_font_caches); });
}

}  // namespace

// Asks for a listing, not a best match, so a substitute font never makes an absent family count as
// installed.
bool font_family_installed(std::u16string_view family)
{
    std::string name;
    for (char16_t c : family) {
        // A zero character would cut the name short at c_str() and make a different family match.
        if (c == 0 || c >= 0x80) return false;
        name += char(c);
    }
    release_font_caches_at_exit();
    if (!FcInit()) return false;
    FcPattern* pattern = FcPatternCreate();
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    bool found = false;
    if (pattern && objects) {
        FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(name.c_str()));
        if (FcFontSet* set = FcFontList(nullptr, pattern, objects)) {
            found = set->nfont > 0;
            FcFontSetDestroy(set);
        }
    }
    if (objects) FcObjectSetDestroy(objects);
    if (pattern) FcPatternDestroy(pattern);
    return found;
}

// The caller owns the result. The surface borrows the section's pixels without copying them, so
// the bitmap must outlive the graphics object.
graphics* graphics::from_hdc(hdc dc)
{
    release_font_caches_at_exit();
    cairo_surface_t* surface = nullptr;
    with_bitmap(current_bitmap(dc), [&](bitmap_view v) {
        // A section one row high passes even when bottom-up, since a single row reads the same in
        // both orders.
        if (v.bits_pixel != 32 || !v.dib_section || (!v.top_down && v.height > 1)) return;
        surface = cairo_image_surface_create_for_data(v.bits, CAIRO_FORMAT_ARGB32, v.width, v.height, v.width_bytes);
    });
    if (!surface) return nullptr;
    cairo_t* cr = cairo_create(surface);
    cairo_surface_destroy(surface);   // the context holds its own reference
    // cairo_create reports failure through the status, not a null pointer, and takes over an error
    // of the surface, so this one test covers both.
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS) {
        cairo_destroy(cr);
        return nullptr;
    }
    return new graphics(cr);
}

graphics::~graphics()
{
    cairo_surface_flush(cairo_get_target(cr));
    cairo_destroy(cr);
}

graphics_status graphics::set_text_rendering_hint(int32_t hint)
{
    if (hint < 0 || hint > 5) return status = graphics_status::invalid_parameter;
    text_hint = hint;
    cairo_font_options_t* options = cairo_font_options_create();
    // Hints 3 to 5 give grey antialiasing, 0 to 2 hard edges. This steers glyphs only; shapes
    // follow set_smoothing_mode.
    cairo_font_options_set_antialias(options, hint >= 3 ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    cairo_set_font_options(cr, options);
    cairo_font_options_destroy(options);
    return status = graphics_status::ok;
}

graphics_status graphics::set_smoothing_mode(int32_t mode)
{
    if (mode < 0 || mode > 5) return status = graphics_status::invalid_parameter;
    smoothing = mode;
    // Modes 2, 4 and 5 smooth, while 0, 1 and 3 do not. A rejected mode leaves the earlier one in
    // force and shows only in last_status.
    cairo_set_antialias(cr, mode == 2 || mode == 4 || mode == 5 ? CAIRO_ANTIALIAS_GRAY : CAIRO_ANTIALIAS_NONE);
    return status = graphics_status::ok;
}

}  // namespace gui
