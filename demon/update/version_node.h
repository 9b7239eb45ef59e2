// version_node.h: a version element of the versions document (its "x64"
// or "x86x64" platform element with "version" and "build") as text and
// number.
#pragma once

#include <cstdint>
#include <string>

#include "common/xml/xml_doc.h"

namespace demon {

struct version_info {
    uint32_t number = 0;      // major.minor.build with 2 and 5 digits
    std::u16string text;      // "13.11.10"
};

// Number 0 and an empty text without the element or both platform elements.
version_info read_version_node(cl::xml_node_ptr element);
// The first "/versions/korvalune" node of the document; null when none.
cl::xml_node_ptr product_node(cl::xml_doc& doc);

}  // namespace demon
