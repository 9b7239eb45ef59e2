// xml_doc.h: one XML document of the document object model for the readers
// of XML in the programs: UTF-8 text in, parse errors traced, XPath
// selections, and walks over nodes with a function that can stop the walk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/xml/com_ptr.h"
#include "platform/xml/msxml.h"

namespace cl {

using xml_node_ptr = com_ptr<msxml::dom_node>;
// True asks for the next node, false ends the walk.
using xml_node_function = std::function<bool(xml_node_ptr)>;

class xml_doc {
public:
    // Parses UTF-8 text; false when it does not parse (traced when asked).
    bool load_xml(const std::string& text, bool trace);
    void trace_parse_error(const std::u16string& text);
    // UTF-8 text of the first node the expression selects; empty when none.
    std::string select_text(const std::u16string& expression);
    bool select_nodes(const std::u16string& expression, xml_node_function fn);

    static bool select_child_nodes(xml_node_ptr node, const std::u16string& expression, xml_node_function fn);
    static std::string node_name(xml_node_ptr node);
    static bool node_text(xml_node_ptr node, std::string& out);
    static void for_each_child(xml_node_ptr node, xml_node_function fn);
    static bool for_each_in_list(com_ptr<msxml::dom_node_list> list, xml_node_function fn);
    static void child_nodes(xml_node_ptr node, std::vector<xml_node_ptr>& out);
    // The first child element whose name equals name (with case); null
    // when there is none.
    static xml_node_ptr child_node(xml_node_ptr node, const std::string& name);
    // The named attribute's value as UTF-8; empty when it is absent.
    static std::string attribute_text(xml_node_ptr node, const std::u16string& name);
    // The first node the expression selects; null when none.
    xml_node_ptr first_node(const std::u16string& expression);

    com_ptr<msxml::dom_document> doc;
    bool loaded = false;
};

}  // namespace cl
