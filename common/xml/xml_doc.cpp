// xml_doc.cpp: loading, parse-error traces, selections and node walks of
// cl::xml_doc.
#include "common/xml/xml_doc.h"

#include "common/format/tformat.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"

namespace cl {
namespace {

// Wraps an MSXML 6 document: load_xml widens UTF-8 text and parses it into doc, XPath expressions
// then select from the document or from a node, and the walks hand nodes to a callback that can
// stop them. The members that work on doc return empty, null or false while it is null, so
// load_xml has to come first. The static helpers need only a node. Failed COM calls are turned
// into such plain results, and text leaves as UTF-8 through node_text and node_name.
bool is_space(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// Counts UTF-16 units between the outer whitespace, so u" <a/>\n" gives 5 - 1 = 4; whitespace
// inside is counted.
size_t trimmed_length(const std::u16string& text)
{
    size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin]))
        ++begin;
    // Bounded by begin, not 0: for blank text the first loop leaves begin == end, and the
    // difference stays 0 instead of wrapping.
    while (end > begin && is_space(text[end - 1]))
        --end;
    return end - begin;
}

msxml::variant boolean(bool v)
{
    msxml::variant out;
    out.type = msxml::variant::kind::boolean;
    out.boolean = v;
    return out;
}

msxml::variant text(const char16_t* v)
{
    msxml::variant out;
    out.type = msxml::variant::kind::text;
    out.text = v;
    return out;
}

}  // namespace

bool xml_doc::load_xml(const std::string& utf8, bool trace)
{
    // Cleared first, so a failed reload cannot leave the former document's nodes or a stale loaded
    // flag behind.
    loaded = false;
    doc.reset();
    if (!msxml::succeeded(msxml::create_dom_document60(doc.put())) || !doc)
        return false;
    // A synchronous load makes the result and the parse error final when load_xml returns.
    doc->put_async(false);
    doc->put_validate_on_parse(false);
    doc->put_resolve_externals(false);
    // MSXML 6 rejects a document with a DTD by default; this lets one parse, while validation and
    // external resources stay off.
    doc->set_property(u"ProhibitDTD", boolean(false));
    doc->set_property(u"NewParser", boolean(true));
    // The expressions here are XPath, such as the "@name" that attribute_text builds.
    doc->set_property(u"SelectionLanguage", text(u"XPath"));
    const std::u16string wide = from_utf8(utf8);
    bool successful = false;
    // Malformed text can come back as S_FALSE, which counts as success, so the flag is checked
    // too.
    if (!msxml::succeeded(doc->load_xml(wide.c_str(), &successful)) || !successful) {
        // The parse error lives in doc, which therefore stays set after a failed parse; loaded is
        // what tells the two cases apart.
        if (trace)
            trace_parse_error(wide);
        return false;
    }
    loaded = true;
    return true;
}

// Asks doc for its last parse error, so it must run before doc is reset; text only supplies the
// length in the trace.
void xml_doc::trace_parse_error(const std::u16string& text)
{
    if (!doc)
        return;
    com_ptr<msxml::dom_parse_error> error;
    if (!msxml::succeeded(doc->get_parse_error(error.put())) || !error)
        return;
    int32_t line = 0, pos = 0;
    std::u16string reason;
    error->get_line(&line);
    error->get_linepos(&pos);
    error->get_reason(&reason);
    trace_format(&error_tracer, "XML parser error in line %?/%?: %? (%?)\n", line, pos,
                 to_multibyte(cp_acp, reason), uint32_t(trimmed_length(text)));
}

// An empty result can also mean that the selected node is empty or of a type node_text does not
// handle.
std::string xml_doc::select_text(const std::u16string& expression)
{
    if (!doc)
        return {};
    xml_node_ptr node;
    // No match is S_FALSE with a null node, a success code, hence the test for s_ok itself.
    if (doc->select_single_node(expression.c_str(), node.put()) != msxml::s_ok || !node)
        return {};
    std::string out;
    if (!node_text(node, out))
        return {};
    return out;
}

// False covers a callback that stopped the walk as well as a failed selection; an expression that
// matches nothing gives true.
bool xml_doc::select_nodes(const std::u16string& expression, xml_node_function fn)
{
    if (!doc)
        return false;
    com_ptr<msxml::dom_node_list> list;
    if (!msxml::succeeded(doc->select_nodes(expression.c_str(), list.put())) || !list)
        return false;
    return for_each_in_list(list, std::move(fn));
}

bool xml_doc::select_child_nodes(xml_node_ptr node, const std::u16string& expression, xml_node_function fn)
{
    if (!node)
        return false;
    com_ptr<msxml::dom_node_list> list;
    if (!msxml::succeeded(node->select_nodes(expression.c_str(), list.put())) || !list)
        return false;
    return for_each_in_list(list, std::move(fn));
}

// The base name has no namespace prefix: "a:b" gives "b".
std::string xml_doc::node_name(xml_node_ptr node)
{
    std::u16string name;
    if (!node || !msxml::succeeded(node->get_base_name(&name)))
        return {};
    return to_utf8(name);
}

// Writes out only when it returns true, so a caller's earlier value survives a failure.
bool xml_doc::node_text(xml_node_ptr node, std::string& out)
{
    if (!node)
        return false;
    msxml::node_type type = msxml::node_type::invalid;
    if (!msxml::succeeded(node->get_node_type(&type)))
        return false;
    // An element's own node value is null in the DOM; get_text joins the text of its descendants
    // instead.
    if (type == msxml::node_type::element) {
        std::u16string t;
        if (!msxml::succeeded(node->get_text(&t)))
            return false;
        out = to_utf8(t);
        return true;
    }
    if (type == msxml::node_type::attribute || type == msxml::node_type::text) {
        msxml::variant value;
        std::u16string t;
        if (!msxml::succeeded(node->get_node_value(&value)) ||
            !msxml::variant_to_text(value, t, msxml::variant_alphabool))
            return false;
        out = to_utf8(t);
        return true;
    }
    // Other node types, comments and CDATA sections among them, count as having no text.
    return false;
}

// Visits direct children only and passes over text and comments without calling fn.
void xml_doc::for_each_child(xml_node_ptr node, xml_node_function fn)
{
    if (!node)
        return;
    com_ptr<msxml::dom_node_list> list;
    int32_t length = 0;
    if (!msxml::succeeded(node->get_child_nodes(list.put())) || !list ||
        !msxml::succeeded(list->get_length(&length)))
        return;
    for (int32_t i = 0; i < length; ++i) {
        xml_node_ptr child;
        if (list->get_item(i, child.put()) != msxml::s_ok || !child)
            return;
        // Stays invalid when the type query fails, and the child is then skipped.
        msxml::node_type type = msxml::node_type::invalid;
        child->get_node_type(&type);
        if (type == msxml::node_type::element && !fn(child))
            return;
    }
}

bool xml_doc::for_each_in_list(com_ptr<msxml::dom_node_list> list, xml_node_function fn)
{
    int32_t length = 0;
    if (!list || !msxml::succeeded(list->get_length(&length)))
        return false;
    for (int32_t i = 0; i < length; ++i) {
        xml_node_ptr node;
        if (list->get_item(i, node.put()) != msxml::s_ok || !node)
            return false;
        if (!fn(node))
            return false;
    }
    return true;
}

// Appends in document order and keeps what out already holds.
void xml_doc::child_nodes(xml_node_ptr node, std::vector<xml_node_ptr>& out)
{
    for_each_child(std::move(node), [&out](xml_node_ptr child) {
        out.push_back(std::move(child));
        return true;
    });
}

xml_node_ptr xml_doc::child_node(xml_node_ptr node, const std::string& name)
{
    xml_node_ptr found;
    for_each_child(std::move(node), [&](xml_node_ptr child) {
        // Compares base names, so a prefix in the document makes no difference.
        if (node_name(child) != name)
            return true;
        found = std::move(child);
        return false;
    });
    return found;
}

std::string xml_doc::attribute_text(xml_node_ptr node, const std::u16string& name)
{
    if (!node)
        return {};
    xml_node_ptr attribute;
    const std::u16string expression = u"@" + name;
    if (node->select_single_node(expression.c_str(), attribute.put()) != msxml::s_ok || !attribute)
        return {};
    std::string out;
    if (!node_text(attribute, out))
        return {};
    return out;
}

xml_node_ptr xml_doc::first_node(const std::u16string& expression)
{
    xml_node_ptr found;
    if (!doc)
        return found;
    // Turns S_FALSE, the answer for no match, into a null node.
    if (doc->select_single_node(expression.c_str(), found.put()) != msxml::s_ok)
        found = xml_node_ptr();
    return found;
}

}  // namespace cl
