// element_factory.cpp: the method names of skin sections and their kinds.
#include "dll/skin/element_factory.h"

#include "common/strutil/edit.h"
#include "dll/skin/disp_active.h"
#include "dll/skin/disp_frame.h"
#include "dll/skin/disp_graph.h"
#include "dll/skin/disp_text.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_helper.h"
#include "dll/skin/skin_window.h"

namespace skin {

namespace {

// Turns the method key of a section into a finished element. The name must be in this table before
// anything is made; then the window's helper is asked for the kind, and make_library_element is
// the fallback. The new element gets its window and names and reads its own keys before it is
// returned. Elements that contain others come back through create_inner_element, which bounds the
// nesting.
const char16_t* const methods[] = {u"text",       u"animation", u"slider",   u"motion", u"history",
                                   u"activearea", u"delta",     u"activate", u"fader"};

std::unique_ptr<disp_element> make_library_element(const std::u16string& method)
{
    if (method == u"text") return std::make_unique<disp_text>();
    if (method == u"history") return std::make_unique<disp_graph>();
    if (method == u"animation") return std::make_unique<disp_animation>();
    if (method == u"slider") return std::make_unique<disp_slider>();
    if (method == u"motion") return std::make_unique<disp_motion>();
    if (method == u"activearea") return std::make_unique<disp_activearea>();
    if (method == u"activate") return std::make_unique<disp_activate>();
    if (method == u"fader") return std::make_unique<disp_fader>();
    if (method == u"delta") return std::make_unique<disp_delta>();
    return nullptr;
}

}  // namespace

std::unique_ptr<disp_element> create_disp_element(skin_section& reader, skin_window* window)
{
    std::u16string method = reader.get_string(u"method");
    cl::trim_w(method);
    cl::make_lower_w(method);
    // This name is not in the table, so without the early test it would be reported as unknown
    // instead of unsupported.
    if (method == u"input") throw skin_error(&reader, u"Unsupported method: " + method);
    bool known = false;
    // The test also binds the helper: a kind of its own can be made only under a name listed in
    // the table.
    for (const char16_t* m : methods) known = known || method == m;
    if (!known) throw skin_error(&reader, u"Unknown method");
    // The host's own kinds first (the web status server's active area),
    // then this library's.
    std::unique_ptr<disp_element> element = window ? window->helper->make_element(method, *window) : nullptr;
    if (!element) element = make_library_element(method);
    if (!element) throw skin_error(&reader, u"Unsupported method: " + method);
    // These are set before read_params, so that the element has them while it reads its keys.
    element->window = window;
    element->section_name = reader.section;
    element->method = method;
    element->read_params(reader);   // a throw takes the element with it
    return element;
}

std::unique_ptr<disp_element> create_inner_element(const skin_section& reader, std::u16string_view section,
                                                   int32_t& depth, int32_t limit, std::u16string_view too_deep)
{
    if (depth >= limit) throw skin_error(&reader, too_deep);
    // Only the copy changes section; the caller goes on reading from its own.
    skin_section inner = reader;
    inner.section = std::u16string(section);
    // The counter is the caller's and stays raised while the inner element reads its keys, so
    // deeper calls sharing it see the nesting. Both exits lower it again, so a failed element does
    // not use up a level.
    ++depth;
    try {
        std::unique_ptr<disp_element> e = create_disp_element(inner, reader.window);
        --depth;
        return e;
    } catch (...) {
        --depth;
        throw;
    }
}

}  // namespace skin
