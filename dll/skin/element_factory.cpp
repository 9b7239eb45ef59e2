// element_factory.cpp: the method names of skin sections and their kinds.
#include "dll/skin/element_factory.h"

#include "common/strutil/edit.h"
#include "dll/skin/skin_error.h"
#include "dll/skin/skin_helper.h"
#include "dll/skin/skin_window.h"

namespace skin {

namespace {

const char16_t* const methods[] = {u"text",       u"animation", u"slider",   u"motion", u"history",
                                   u"activearea", u"delta",     u"activate", u"fader"};

}  // namespace

std::unique_ptr<disp_element> create_disp_element(skin_section& reader, skin_window* window)
{
    std::u16string method = reader.get_string(u"method");
    cl::trim_w(method);
    cl::make_lower_w(method);
    if (method == u"input") throw skin_error(&reader, u"Unsupported method: " + method);
    bool known = false;
    for (const char16_t* m : methods) known = known || method == m;
    if (!known) throw skin_error(&reader, u"Unknown method");
    // The kinds come from the host until this library makes them itself.
    std::unique_ptr<disp_element> element = window ? window->helper->make_element(method, *window) : nullptr;
    if (!element) throw skin_error(&reader, u"Unsupported method: " + method);
    element->window = window;
    element->section_name = reader.section;
    element->method = method;
    element->read_params(reader);   // a throw takes the element with it
    return element;
}

}  // namespace skin
