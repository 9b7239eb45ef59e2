// layered_canvas.h: pixels drawn with cairo and shown on a layered window,
// for the window layer's own popups (menus, message boxes; internal to
// platform/gui).
#pragma once

#include <cairo.h>

#include <string>

#include "platform/gui/graphics.h"
#include "platform/gui/memory_dc.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"
#include "platform/machine/text.h"

namespace gui::detail {

// Pixels drawn with cairo into a top-down section, put on a layered window.
class layered_canvas {
public:
    layered_canvas(int32_t width, int32_t height) : cx(width), cy(height)
    {
        bitmap_info_header header;
        header.width = width;
        header.height = -height;
        void* bits = nullptr;
        section = create_dib_section(nullptr, &header, dib_rgb_colors, &bits);
        dc = create_compatible_dc(nullptr);
        if (section) select_object(dc, section);
        g = section ? graphics::from_hdc(dc) : nullptr;
    }
    layered_canvas(const layered_canvas&) = delete;
    layered_canvas& operator=(const layered_canvas&) = delete;
    ~layered_canvas()
    {
        delete g;
        delete_dc(dc);
        if (section) delete_object(section);
    }
    cairo_t* cr() const { return g ? g->context() : nullptr; }
    void show_on(hwnd window, point at)
    {
        if (g) cairo_surface_flush(cairo_get_target(g->context()));
        const size area{cx, cy};
        const point origin{};
        blend_function blend;
        blend.alpha_format = ac_src_alpha;
        update_layered_window(window, nullptr, &at, &area, dc, &origin, 0, &blend, ulw_alpha);
    }

private:
    int32_t cx, cy;
    hbitmap section = nullptr;
    hdc dc = nullptr;
    graphics* g = nullptr;
};

inline std::string utf8(const std::u16string& text)
{
    std::string out;
    machine::to_utf8(text, out);
    return out;
}

inline void set_font(cairo_t* cr, bool bold)
{
    cairo_select_font_face(cr, "sans-serif", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, 12);
}

// The class of the window layer's own popups (a second registration of the
// name fails harmlessly).
inline void register_popup_class(const char16_t* name)
{
    wnd_class_ex_w cls;
    cls.proc = def_window_proc_w;
    cls.class_name = name;
    register_class_ex_w(&cls);
}

// The next message of a window-layer modal loop (menu, message box): when
// the queue is empty the owner, if any, is sent WM_ENTERIDLE (kind, popup)
// once before the thread waits for input.
inline msg next_modal_message(hwnd owner, uint32_t kind, hwnd popup)
{
    constexpr uint32_t wm_enteridle = 0x0121;
    bool told = false;
    msg m;
    for (;;) {
        if (peek_message_w(&m, nullptr, 0, 0, pm_remove)) return m;
        if (!told && owner)
            send_message_w(owner, wm_enteridle, kind, reinterpret_cast<lparam>(popup));
        else
            wait_message(0xFFFFFFFF);
        told = true;
    }
}

}  // namespace gui::detail
