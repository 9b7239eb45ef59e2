// version_node.cpp: reading version elements of the versions document.
#include "demon/update/version_node.h"

#include "demon/system/version_text.h"
#include "demon/update/update_env.h"

namespace demon {

// Turns a version element into a dotted text and a number, using the "x86x64" child only when
// there is no "x64" one, while product_node looks up the product by its path.
version_info read_version_node(cl::xml_node_ptr element)
{
    version_info out;
    if (!element) return out;
    cl::xml_node_ptr platform = cl::xml_doc::child_node(element, "x64");
    if (!platform) platform = cl::xml_doc::child_node(element, "x86x64");
    if (!platform) return out;
    // A "version" of "13.11" and a "build" of "10" join to "13.11.10", from which both results are
    // made.
    const std::string text =
        cl::xml_doc::attribute_text(platform, u"version") + "." + cl::xml_doc::attribute_text(platform, u"build");
    out.text = widen(text);
    out.number = aversion_to_int(text, 2, 5);
    return out;
}

cl::xml_node_ptr product_node(cl::xml_doc& doc) { return doc.first_node(u"/versions/korvalune"); }

}  // namespace demon
