// xml_doc_fuzz.cpp: random bytes as an XML document: loaded with its parse
// error traced, then selected and walked; nothing may read past the input.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/xml/xml_doc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    cl::xml_doc d;
    if (!d.load_xml(text, true))
        return 0;
    msxml::variant ns;
    ns.type = msxml::variant::kind::text;
    ns.text = u"xmlns:s='http://schemas.xmlsoap.org/soap/envelope/' xmlns:u='urn:x'";
    d.doc->set_property(u"SelectionNamespaces", ns);
    (void)d.select_text(u"/s:Envelope/s:Body/*");
    (void)d.select_text(u"//@*");
    d.select_nodes(u"//*", [](cl::xml_node_ptr node) {
        std::string t;
        cl::xml_doc::node_text(node, t);
        (void)cl::xml_doc::node_name(node);
        std::vector<cl::xml_node_ptr> children;
        cl::xml_doc::child_nodes(node, children);
        return children.size() < 1000;
    });
    return 0;
}
