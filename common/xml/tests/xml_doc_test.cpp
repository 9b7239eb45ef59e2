// xml_doc_test.cpp: XML documents: loading and parse-error traces, XPath
// selections with selection namespaces, node texts and names, and walks
// that stop when asked.
#include "common/xml/xml_doc.h"

#include <gtest/gtest.h>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

namespace {

// Collects what the error list receives while it lives.
class error_capture {
public:
    // Registers the sink by address, so the destructor has to take it out again while the sink
    // still exists. The sink in turn writes into text, which is declared before it and so outlives
    // it.
    error_capture() { cl::tracer_add(&cl::error_tracer, &sink); }
    ~error_capture() { cl::tracer_remove(&cl::error_tracer, &sink); }
    std::string text;

private:
    cl::string_trace sink{&text};
};

// put() lets the document write its reference straight into the pointer, which then owns it and
// releases it when the caller is done.
cl::xml_node_ptr root_of(cl::xml_doc& d)
{
    cl::xml_node_ptr root;
    d.doc->get_document_element(root.put());
    return root;
}

std::vector<std::string> texts_of(const std::vector<cl::xml_node_ptr>& nodes)
{
    std::vector<std::string> out;
    for (const auto& n : nodes) {
        // A fresh string for each node: node_text leaves its out alone when a node has no text to
        // give, and a shared one would repeat the text of the node before.
        std::string t;
        cl::xml_doc::node_text(n, t);
        out.push_back(t);
    }
    return out;
}

TEST(xml_doc, children_walk_visits_elements_only)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<r><b>1</b><!-- note --><?pi x?>text<b>2</b></r>", true));
    EXPECT_TRUE(d.loaded);
    std::vector<cl::xml_node_ptr> children;
    cl::xml_doc::child_nodes(root_of(d), children);
    // The comment, the processing instruction and the loose text between the two elements are
    // passed over.
    EXPECT_EQ(texts_of(children), (std::vector<std::string>{"1", "2"}));
    std::string all;
    EXPECT_TRUE(cl::xml_doc::node_text(root_of(d), all));
    // The loose text does count towards the parent's own text, in document order, while the
    // comment and the instruction add nothing.
    EXPECT_EQ(all, "1text2");
}

TEST(xml_doc, element_text_joins_its_descendants)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<r><a>1</a><b><c>2</c></b></r>", false));
    std::string t;
    EXPECT_TRUE(cl::xml_doc::node_text(root_of(d), t));
    EXPECT_EQ(t, "12");
}

TEST(xml_doc, a_false_answer_stops_the_walk)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<r><b>1</b><b>2</b><b>3</b></r>", false));
    int calls = 0;
    auto stop_at_once = [&calls](cl::xml_node_ptr) {
        ++calls;
        return false;
    };
    cl::xml_doc::for_each_child(root_of(d), stop_at_once);
    EXPECT_EQ(calls, 1);
    calls = 0;
    // False stands for a walk that was stopped as well as for an expression that does not parse,
    // as the last check shows. A selection that finds nothing is true, with no call made.
    EXPECT_FALSE(d.select_nodes(u"/r/b", stop_at_once));
    EXPECT_EQ(calls, 1);
    calls = 0;
    // The count is above 0 from the first call on, so this callback asks to go on each time and
    // sees all three nodes.
    EXPECT_TRUE(d.select_nodes(u"/r/b", [&calls](cl::xml_node_ptr) { return ++calls > 0; }));
    EXPECT_EQ(calls, 3);
    calls = 0;
    EXPECT_TRUE(d.select_nodes(u"/r/none", stop_at_once));
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(d.select_nodes(u"/r/[", stop_at_once));   // not an expression
}

TEST(xml_doc, document_type_declaration_is_accepted)
{
    cl::xml_doc d;
    EXPECT_TRUE(d.load_xml("<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ELEMENT r ANY>]>\n<r>x</r>", true));
    EXPECT_EQ(d.select_text(u"/r"), "x");
}

TEST(xml_doc, parse_error_is_traced_only_when_asked)
{
    {
        error_capture errors;
        cl::xml_doc d;
        EXPECT_FALSE(d.load_xml("<a>", true));
        EXPECT_FALSE(d.loaded);
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix.
        EXPECT_EQ(errors.text.rfind("XML parser error in line 1/", 0), 0u) << errors.text;
        EXPECT_EQ(errors.text.substr(errors.text.size() - 4), "(3)\n") << errors.text;
        // The whole error takes one trace line, whatever the parser's reason contains.
        EXPECT_EQ(std::count(errors.text.begin(), errors.text.end(), '\n'), 1);
    }
    {
        error_capture errors;
        cl::xml_doc d;
        EXPECT_FALSE(d.load_xml("<a>", false));
        EXPECT_TRUE(errors.text.empty());
    }
}

TEST(xml_doc, broken_documents_are_refused_with_their_place)
{
    struct row {
        std::string text;
        std::string line_prefix;   // "line/" of the trace
        std::string reason_part;
    };
    const row rows[] = {
        {"", "1/", "top level element"},
        {"  \n ", "2/", "top level element"},
        {"<a/><b/>", "1/", "Only one top level element"},
        {"just text", "1/", ""},
        {"<r>\n  <s:x/>\n</r>", "2/", "undeclared namespace prefix: 's'"},
        {"<r>\n<a></b>\n</r>", "2/", ""},
        {"<r attr=\"1\" attr=\"2\"/>", "1/", ""},
    };
    for (const row& r : rows) {
        error_capture errors;
        cl::xml_doc d;
        EXPECT_FALSE(d.load_xml(r.text, true)) << r.text;
        EXPECT_EQ(errors.text.rfind("XML parser error in line " + r.line_prefix, 0), 0u) << r.text << errors.text;
        // An empty reason_part is found in any text, so such rows check only the line.
        EXPECT_NE(errors.text.find(r.reason_part), std::string::npos) << errors.text;
        // After a refused load the object can still be asked and answers with empty text.
        EXPECT_TRUE(d.select_text(u"/*").empty());
    }
}

TEST(xml_doc, attribute_selection_gives_its_value)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<r><item id=\"7\" on=\"true\">x</item></r>", false));
    EXPECT_EQ(d.select_text(u"/r/item/@id"), "7");
    EXPECT_EQ(d.select_text(u"//item/text()"), "x");
    // A node that is not there gives the same empty string as one without text, so select_text
    // alone cannot tell them apart.
    EXPECT_EQ(d.select_text(u"/r/missing"), "");
}

TEST(xml_doc, node_name_drops_the_prefix)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<s:Envelope xmlns:s=\"urn:e\"><s:Body/></s:Envelope>", false));
    std::vector<cl::xml_node_ptr> children;
    cl::xml_doc::child_nodes(root_of(d), children);
    ASSERT_EQ(children.size(), 1u);
    EXPECT_EQ(cl::xml_doc::node_name(children[0]), "Body");
    EXPECT_EQ(cl::xml_doc::node_name(root_of(d)), "Envelope");
    // A null node is allowed and has an empty name.
    EXPECT_EQ(cl::xml_doc::node_name(cl::xml_node_ptr()), "");
}

TEST(xml_doc, selection_namespaces_match_by_uri_not_prefix)
{
    const std::string answer =
        "<?xml version=\"1.0\"?>\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
        "<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "<NewExternalIPAddress>192.0.2.7</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
        "<d:Other xmlns:d=\"urn:default\"><d:v>1</d:v></d:Other>"
        "</s:Body></s:Envelope>";
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml(answer, true));
    msxml::variant ns;
    ns.type = msxml::variant::kind::text;
    ns.text = u"xmlns:e='http://schemas.xmlsoap.org/soap/envelope/' "
              u"xmlns:x=\"urn:schemas-upnp-org:service:WANIPConnection:1\" xmlns:n='urn:nowhere'";
    ASSERT_EQ(d.doc->set_property(u"SelectionNamespaces", ns), msxml::s_ok);
    // The expression uses its own prefixes, e and x, where the document has s and u; the URIs
    // behind them are what match. NewExternalIPAddress needs no prefix, as the document declares
    // no default namespace and the element therefore belongs to none.
    EXPECT_EQ(d.select_text(u"/e:Envelope/e:Body/x:GetExternalIPAddressResponse/NewExternalIPAddress"),
              "192.0.2.7");
    EXPECT_EQ(d.select_text(u"//x:GetExternalIPAddressResponse/NewExternalIPAddress"), "192.0.2.7");
    EXPECT_EQ(d.select_text(u"/e:Envelope/@e:encodingStyle"), "http://schemas.xmlsoap.org/soap/encoding/");
    // The document's own prefix means nothing to the expression.
    EXPECT_EQ(d.select_text(u"/s:Envelope"), "");
    // Here the prefix is declared, but for another URI, so the equal local name is not enough.
    EXPECT_EQ(d.select_text(u"/n:Envelope"), "");
    int n = 0;
    EXPECT_TRUE(d.select_nodes(u"/e:Envelope/e:Body/*", [&n](cl::xml_node_ptr) { return ++n > 0; }));
    // The two direct children of Body; the element inside the second one is a level too deep for
    // this path.
    EXPECT_EQ(n, 2);
    // Relative to a node.
    cl::xml_node_ptr body;
    ASSERT_EQ(d.doc->select_single_node(u"/e:Envelope/e:Body", body.put()), msxml::s_ok);
    std::vector<std::string> names;
    // The expression starts at the given node, and x:* takes any name within that one namespace,
    // which leaves out the sibling from urn:default.
    EXPECT_TRUE(cl::xml_doc::select_child_nodes(body, u"x:*", [&names](cl::xml_node_ptr node) {
        names.push_back(cl::xml_doc::node_name(node));
        return true;
    }));
    EXPECT_EQ(names, (std::vector<std::string>{"GetExternalIPAddressResponse"}));
    // A malformed namespace list is refused and the old one stays.
    ns.text = u"xmlns:e=unquoted";
    EXPECT_NE(d.doc->set_property(u"SelectionNamespaces", ns), msxml::s_ok);
    EXPECT_EQ(d.select_text(u"//x:GetExternalIPAddressResponse/NewExternalIPAddress"), "192.0.2.7");
}

TEST(xml_doc, text_is_utf8_both_ways)
{
    cl::xml_doc d;
    // The declaration's encoding does not apply: the text is UTF-8.
    ASSERT_TRUE(d.load_xml("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"\xc3\xa9\">\xe4\xb8\xad &amp; "
                           "&#x1F600;</r>",
                           true));
    // The character reference lies beyond U+FFFF, so it needs two UTF-16 units inside the document
    // and has to come back as a single four-byte UTF-8 sequence.
    EXPECT_EQ(d.select_text(u"/r"), "\xe4\xb8\xad & \xf0\x9f\x98\x80");
    // Read as ISO-8859-1, the two bytes would be two characters and come back as four bytes.
    EXPECT_EQ(d.select_text(u"/r/@a"), "\xc3\xa9");
}

TEST(xml_doc, deep_nesting_is_walked_without_recursion)
{
    std::string text;
    // Deep enough that a walk using a call per level could run out of stack.
    const int depth = 50000;
    // Every second level declares a namespace, so the depth is tried with prefixed and plain
    // elements alike.
    for (int i = 0; i < depth; ++i)
        text += i % 2 ? "<p:a xmlns:p=\"urn:x\">" : "<a>";
    text += "x";
    // Runs downwards so that the innermost element closes first: level 49999 is odd and gets the
    // prefixed end tag.
    for (int i = depth - 1; i >= 0; --i)
        text += i % 2 ? "</p:a>" : "</a>";
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml(text, false));
    std::string t;
    EXPECT_TRUE(cl::xml_doc::node_text(root_of(d), t));
    EXPECT_EQ(t, "x");
    int n = 0;
    // Only the innermost element has no element child, so exactly one of the 50000 matches.
    EXPECT_TRUE(d.select_nodes(u"//*[not(*)]", [&n](cl::xml_node_ptr) { return ++n > 0; }));
    EXPECT_EQ(n, 1);
}

TEST(xml_doc, operations_without_a_document_answer_empty)
{
    cl::xml_doc d;
    EXPECT_EQ(d.select_text(u"/r"), "");
    EXPECT_FALSE(d.select_nodes(u"/r", [](cl::xml_node_ptr) { return true; }));
    // Has nothing to check; the call only has to return without a document to ask.
    d.trace_parse_error(u"x");
    std::string t = "kept";
    EXPECT_FALSE(cl::xml_doc::node_text(cl::xml_node_ptr(), t));
    // A failed read leaves the out as it was, so callers can set a default beforehand.
    EXPECT_EQ(t, "kept");
}

TEST(xml_doc, comment_node_has_no_text_for_the_reader)
{
    cl::xml_doc d;
    ASSERT_TRUE(d.load_xml("<r><!--c--></r>", false));
    cl::xml_node_ptr comment;
    ASSERT_EQ(d.doc->select_single_node(u"/r/comment()", comment.put()), msxml::s_ok);
    std::string t = "kept";
    // A comment selected directly is refused, and the text it holds is not handed out.
    EXPECT_FALSE(cl::xml_doc::node_text(comment, t));
    EXPECT_EQ(t, "kept");
}

}  // namespace
