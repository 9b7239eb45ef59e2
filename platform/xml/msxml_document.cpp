// msxml_document.cpp: documents, nodes, node lists and parse errors of the
// document object model over pugixml.
#include "platform/xml/msxml.h"

#include <memory>
#include <vector>

#include <pugixml.hpp>

#include "platform/xml/msxml_names.h"

namespace msxml {
namespace {

// UTF-16 to UTF-8 and back; unpaired surrogates become U+FFFD.
std::string to_utf8(std::u16string_view s)
{
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t cp = s[i];
        // A pair is joined when a low surrogate follows, and the index test comes first so that a
        // lone high surrogate at the end reads nothing past it. D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = 0x1F600; ++i skips the second unit.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            cp = 0x10000 + ((cp - 0xD800) << 10) + (s[++i] - 0xDC00);
        else if (cp >= 0xD800 && cp < 0xE000)
            cp = 0xFFFD;
        if (cp < 0x80) {
            out += char(cp);
        } else if (cp < 0x800) {
            // The lead byte takes the bits above the low six, and each following byte carries six
            // bits under the 0x80 mark: U+00E9 becomes C3 A9.
            out += char(0xC0 | cp >> 6);
            out += char(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += char(0xE0 | cp >> 12);
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        } else {
            // U+1F600 comes out as F0 9F 98 80.
            out += char(0xF0 | cp >> 18);
            out += char(0x80 | (cp >> 12 & 0x3F));
            out += char(0x80 | (cp >> 6 & 0x3F));
            out += char(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

// Text that came through pugixml is valid UTF-8 of our own making or the
// document's; a broken sequence becomes U+FFFD.
std::u16string from_utf8(std::string_view s)
{
    std::u16string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        uint32_t cp;
        size_t len;
        if (b < 0x80) {
            cp = b;
            len = 1;
        } else if ((b & 0xE0) == 0xC0) {
            cp = b & 0x1F;
            len = 2;
        } else if ((b & 0xF0) == 0xE0) {
            cp = b & 0x0F;
            len = 3;
        } else if ((b & 0xF8) == 0xF0) {
            cp = b & 0x07;
            len = 4;
        } else {
            // A byte that cannot start a sequence, such as a stray 0x80 or 0xFF, costs one U+FFFD
            // and one byte of input.
            out += char16_t(0xFFFD);
            ++i;
            continue;
        }
        // The lead byte promises more bytes than are left. One U+FFFD stands for the whole tail
        // and the conversion ends, which also keeps the loop below inside the string.
        if (i + len > s.size()) {
            out += char16_t(0xFFFD);
            break;
        }
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) {
                ok = false;
                break;
            }
            cp = cp << 6 | (c & 0x3F);
        }
        if (!ok) {
            out += char16_t(0xFFFD);
            // Steps over the lead byte alone, so the byte that broke the sequence is examined
            // again: C3 41 42 gives U+FFFD, then "AB".
            ++i;
            continue;
        }
        i += len;
        if (cp >= 0x10000) {
            // Splits a code point above U+FFFF into a surrogate pair: 0x1F600 - 0x10000 = 0xF600,
            // whose upper bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
            cp -= 0x10000;
            out += char16_t(0xD800 + (cp >> 10));
            out += char16_t(0xDC00 + (cp & 0x3FF));
        } else {
            out += char16_t(cp);
        }
    }
    return out;
}

// Cuts at the first colon, so "x:item" gives "item"; a name without a colon comes back whole.
std::string local_part(const char* name)
{
    std::string n = name;
    size_t colon = n.find(':');
    return colon == std::string::npos ? n : n.substr(colon + 1);
}

// What one loaded text left: the tree, the namespaces it uses, and the
// document's selection settings (shared with every node taken from it).
struct document_state {
    // Owns the memory that every node handle points into. A handle is good only as long as this
    // state lives and the tree is not reset.
    pugi::xml_document tree;
    // Belongs to this tree: load_xml starts it empty and passes it to resolve_namespaces, and
    // evaluate hands it to rewrite_expression with each query.
    std::vector<std::string> uris;
    std::map<std::string, std::string> selection_namespaces;
    // The text exactly as it was set, kept beside the parsed map so that get_property can return
    // it unchanged. The two must be replaced together.
    std::u16string selection_namespaces_text;
    // Consulted only while load_xml runs, so a change affects the next load and not the tree
    // already held.
    bool prohibit_dtd = true;   // DOM document 6.0's default
};

// Declared ahead because node_base calls these three, while their bodies need node_impl and
// node_list_impl, which are built on node_base. Both makers return an object with one reference,
// which belongs to the caller.
dom_node* make_node(std::shared_ptr<document_state> state, pugi::xpath_node node);
dom_node_list* make_list(std::shared_ptr<document_state> state, std::vector<pugi::xpath_node> nodes);
bool evaluate(const document_state& state, const pugi::xpath_node& context, const char16_t* expression,
              pugi::xpath_node_set& out);

// What every node offers, for a plain node and for the document.
template <typename Interface>
class node_base : public Interface {
public:
    // The node must lie in the tree of the same state, since holding the state is what keeps the
    // handle valid. The document passes an empty node and sets it in its own constructor.
    node_base(std::shared_ptr<document_state> s, pugi::xpath_node n) : state(std::move(s)), node(n) {}

    hresult get_node_type(node_type* out) override
    {
        if (!out)
            return e_pointer;
        *out = type_of(node);
        return s_ok;
    }
    // Attributes, elements and processing instructions have a name; text, comments and the
    // document itself give an empty string, still with s_ok.
    hresult get_base_name(std::u16string* out) override
    {
        if (!out)
            return e_pointer;
        if (node.attribute())
            *out = from_utf8(local_part(node.attribute().name()));
        else if (node.node().type() == pugi::node_element || node.node().type() == pugi::node_pi)
            *out = from_utf8(local_part(node.node().name()));
        else
            out->clear();
        return s_ok;
    }
    // An attribute, text, CDATA, comment or processing instruction gives its own value. Other
    // kinds collect the text and CDATA below them, so comments inside an element add nothing:
    // <a>x<b>y</b><!--c-->z</a> gives "xyz".
    hresult get_text(std::u16string* out) override
    {
        if (!out)
            return e_pointer;
        if (node.attribute()) {
            *out = from_utf8(node.attribute().value());
            return s_ok;
        }
        std::string text;
        pugi::xml_node n = node.node();
        if (n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata || n.type() == pugi::node_comment ||
            n.type() == pugi::node_pi) {
            text = n.value();
        } else {
            // Every text below the node, in document order, without recursion.
            pugi::xml_node cur = n.first_child();
            while (cur) {
                if (cur.type() == pugi::node_pcdata || cur.type() == pugi::node_cdata)
                    text += cur.value();
                if (cur.type() == pugi::node_element && cur.first_child()) {
                    cur = cur.first_child();
                    continue;
                }
                // With no sibling to go to, climbs until an ancestor has one. Reaching n means its
                // subtree is finished; without that test the walk would run on into the siblings
                // of n.
                while (cur && cur != n && !cur.next_sibling())
                    cur = cur.parent();
                if (!cur || cur == n)
                    break;
                cur = cur.next_sibling();
            }
        }
        *out = from_utf8(text);
        return s_ok;
    }
    hresult get_node_value(variant* out) override
    {
        if (!out)
            return e_pointer;
        *out = variant{};
        node_type t = type_of(node);
        // A document type also reports null. The remaining kinds report text even when it is
        // empty, so an attribute with no value is an empty string and not null.
        if (t == node_type::element || t == node_type::document || t == node_type::document_type) {
            out->type = variant::kind::null;
            return s_ok;
        }
        out->type = variant::kind::text;
        out->text = from_utf8(node.attribute() ? node.attribute().value() : node.node().value());
        return s_ok;
    }
    // Lists direct children only, gathered at the time of the call. An attribute gives an empty
    // list and s_ok.
    hresult get_child_nodes(dom_node_list** out) override
    {
        if (!out)
            return e_pointer;
        std::vector<pugi::xpath_node> children;
        if (!node.attribute())
            for (pugi::xml_node c : node.node().children())
                children.emplace_back(c);
        *out = make_list(state, std::move(children));
        return s_ok;
    }
    // No match is s_false, which succeeded() accepts, so callers have to test the returned pointer
    // or compare with s_ok before using the node.
    hresult select_single_node(const char16_t* expression, dom_node** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        pugi::xpath_node_set set;
        if (!evaluate(*state, node, expression, set))
            return e_xpath;
        if (set.empty())
            return s_false;
        *out = make_node(state, set.first());
        return s_ok;
    }
    // Unlike select_single_node, no match is s_ok with an empty list. The pointer stays null only
    // when the expression is refused.
    hresult select_nodes(const char16_t* expression, dom_node_list** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        pugi::xpath_node_set set;
        if (!evaluate(*state, node, expression, set))
            return e_xpath;
        *out = make_list(state, std::vector<pugi::xpath_node>(set.begin(), set.end()));
        return s_ok;
    }

    // The attribute test has to come first: an XPath result that holds an attribute has an empty
    // node(), which the switch would report as invalid. The XML declaration counts as a processing
    // instruction.
    static node_type type_of(const pugi::xpath_node& n)
    {
        if (n.attribute())
            return node_type::attribute;
        switch (n.node().type()) {
        case pugi::node_element:
            return node_type::element;
        case pugi::node_pcdata:
            return node_type::text;
        case pugi::node_cdata:
            return node_type::cdata_section;
        case pugi::node_comment:
            return node_type::comment;
        case pugi::node_pi:
        case pugi::node_declaration:
            return node_type::processing_instruction;
        case pugi::node_doctype:
            return node_type::document_type;
        case pugi::node_document:
            return node_type::document;
        default:
            return node_type::invalid;
        }
    }

protected:
    // Shared with the document and with all nodes and lists taken from the same load, so the tree
    // outlives a released document while one of them remains. It also lets a new
    // SelectionNamespaces value reach nodes already handed out, until the document loads again.
    std::shared_ptr<document_state> state;
    // A handle that owns nothing; it must be changed together with state, as load_xml does.
    pugi::xpath_node node;
};

using node_impl = node_base<dom_node>;

// Holds the handles found when the list was made, in that order, and creates node objects on
// demand.
class node_list_impl final : public dom_node_list {
public:
    node_list_impl(std::shared_ptr<document_state> s, std::vector<pugi::xpath_node> n)
        : state(std::move(s)), nodes(std::move(n))
    {
    }
    hresult get_length(int32_t* out) override
    {
        if (!out)
            return e_pointer;
        *out = int32_t(nodes.size());
        return s_ok;
    }
    hresult get_item(int32_t index, dom_node** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        // Valid indexes run from 0 to length - 1: in a list of three, index 3 and index -1 both
        // give s_false and null.
        if (index < 0 || size_t(index) >= nodes.size())
            return s_false;
        *out = new node_impl(state, nodes[size_t(index)]);
        return s_ok;
    }

private:
    std::shared_ptr<document_state> state;
    std::vector<pugi::xpath_node> nodes;
};

// Runs an expression against the context node. Returns false for a null expression, a failed
// rewrite, a syntax error or a result that is not a node set, and the callers turn each of these
// into e_xpath. An empty set is a success.
bool evaluate(const document_state& state, const pugi::xpath_node& context, const char16_t* expression,
              pugi::xpath_node_set& out)
{
    if (!expression)
        return false;
    std::string rewritten;
    if (!rewrite_expression(to_utf8(expression), state.selection_namespaces, state.uris, rewritten))
        return false;
    try {
        pugi::xpath_query query(rewritten.c_str());
        // Expressions such as count(//a) compile but yield a number. They are turned away here,
        // because evaluate_node_set works only for node set queries.
        if (query.return_type() != pugi::xpath_type_node_set)
            return false;
        out = query.evaluate_node_set(context);
        // pugixml may return a set unsorted; sorting puts it in document order, which is the order
        // select_nodes lists.
        out.sort();
        return true;
    } catch (const std::exception&) {
        return false;   // a malformed expression
    }
}

dom_node* make_node(std::shared_ptr<document_state> state, pugi::xpath_node node)
{
    return new node_impl(std::move(state), node);
}

dom_node_list* make_list(std::shared_ptr<document_state> state, std::vector<pugi::xpath_node> nodes)
{
    return new node_list_impl(std::move(state), std::move(nodes));
}

// A copy of the outcome at the time of get_parse_error; a later load does not change an error
// object already handed out.
class parse_error_impl final : public dom_parse_error {
public:
    parse_error_impl(int32_t code, int32_t line, int32_t pos, std::u16string reason)
        : code(code), line(line), pos(pos), reason(std::move(reason))
    {
    }
    hresult get_error_code(int32_t* out) override { return put(out, code); }
    hresult get_line(int32_t* out) override { return put(out, line); }
    hresult get_linepos(int32_t* out) override { return put(out, pos); }
    hresult get_reason(std::u16string* out) override
    {
        if (!out)
            return e_pointer;
        *out = reason;
        return s_ok;
    }

private:
    static hresult put(int32_t* out, int32_t v)
    {
        if (!out)
            return e_pointer;
        *out = v;
        return s_ok;
    }
    int32_t code, line, pos;
    std::u16string reason;
};

// The document is itself a node whose handle is the root of its tree, so the selection, text and
// child methods of node_base work on it directly.
class document_impl final : public node_base<dom_document> {
public:
    document_impl() : node_base<dom_document>(std::make_shared<document_state>(), pugi::xpath_node())
    {
        // The tree exists only once the base has been built with its new state, so the root handle
        // is filled in here.
        node = pugi::xpath_node(state->tree);
    }

    hresult put_async(bool) override { return s_ok; }   // loads are synchronous here
    hresult put_validate_on_parse(bool) override { return s_ok; }
    hresult put_resolve_externals(bool) override { return s_ok; }

    // The value must have the kind its property expects: a boolean for the first two names, text
    // for the selection ones. A wrong kind or an unknown name gives e_invalidarg and changes
    // nothing.
    hresult set_property(const char16_t* name, const variant& value) override
    {
        if (!name)
            return e_invalidarg;
        const std::u16string n = name;
        if (n == u"ProhibitDTD" || n == u"NewParser") {
            if (value.type != variant::kind::boolean)
                return e_invalidarg;
            if (n == u"ProhibitDTD")
                state->prohibit_dtd = value.boolean;
            return s_ok;
        }
        if (n == u"SelectionLanguage")
            return value.type == variant::kind::text && value.text == u"XPath" ? s_ok : e_invalidarg;
        if (n == u"SelectionNamespaces") {
            // Parsed into a local map first, so a text that is refused leaves the earlier bindings
            // and their text in force.
            std::map<std::string, std::string> bindings;
            if (value.type != variant::kind::text || !parse_selection_namespaces(to_utf8(value.text), bindings))
                return e_invalidarg;
            state->selection_namespaces = std::move(bindings);
            state->selection_namespaces_text = value.text;
            return s_ok;
        }
        return e_invalidarg;
    }

    hresult get_property(const char16_t* name, variant* value) override
    {
        if (!name || !value)
            return e_pointer;
        const std::u16string n = name;
        *value = variant{};
        if (n == u"ProhibitDTD") {
            value->type = variant::kind::boolean;
            value->boolean = state->prohibit_dtd;
        } else if (n == u"SelectionLanguage") {
            value->type = variant::kind::text;
            value->text = u"XPath";
        } else if (n == u"SelectionNamespaces") {
            value->type = variant::kind::text;
            value->text = state->selection_namespaces_text;
        } else {
            return e_invalidarg;
        }
        return s_ok;
    }

    hresult load_xml(const char16_t* text, bool* successful) override;

    // Hands out an object even when nothing went wrong; its code is then 0, both before the first
    // load and after a good one.
    hresult get_parse_error(dom_parse_error** out) override
    {
        if (!out)
            return e_pointer;
        *out = new parse_error_impl(error_code, error_line, error_pos, error_reason);
        return s_ok;
    }

    hresult get_document_element(dom_node** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        // The tree is empty before the first load and after a failed one, and both cases end in
        // s_false.
        pugi::xml_node root = state->tree.document_element();
        if (!root)
            return s_false;
        *out = new node_impl(state, pugi::xpath_node(root));
        return s_ok;
    }

private:
    void set_error(const std::string& utf8, ptrdiff_t offset, const std::string& reason)
    {
        error_code = int32_t(0xC00CE500);
        error_line = 1;
        size_t line_start = 0;
        const size_t end = std::min(size_t(std::max<ptrdiff_t>(offset, 0)), utf8.size());
        for (size_t i = 0; i < end; ++i)
            if (utf8[i] == '\n') {
                ++error_line;
                line_start = i + 1;
            }
        // Converts the part of the line before the error back to UTF-16, so that a two-byte letter
        // such as U+00E9 counts as one column.
        error_pos = 1 + int32_t(from_utf8(std::string_view(utf8).substr(line_start, end - line_start)).size());
        error_reason = from_utf8(reason);
    }

    int32_t error_code = 0, error_line = 0, error_pos = 0;
    std::u16string error_reason;
};

// Swaps in a new state, parses, then applies the checks pugixml does not make: top level content,
// the DTD ban, a single root and namespaces. A failure at any stage records the error, empties the
// tree and returns s_false. The previous content is gone by then, so a failed load does not bring
// it back.
hresult document_impl::load_xml(const char16_t* text, bool* successful)
{
    if (successful)
        *successful = false;
    // A new tree for every load; nodes of the previous one keep theirs.
    auto fresh = std::make_shared<document_state>();
    // Selection settings and the DTD choice belong to the document and outlast a load, so they are
    // copied over.
    fresh->selection_namespaces = state->selection_namespaces;
    fresh->selection_namespaces_text = state->selection_namespaces_text;
    fresh->prohibit_dtd = state->prohibit_dtd;
    state = fresh;
    // Must follow the change of state; the old handle would still point into the previous tree.
    node = pugi::xpath_node(state->tree);
    error_code = error_line = error_pos = 0;
    error_reason.clear();

    // A null text is treated as an empty one and fails for want of a root element. The converted
    // string is kept to the end because set_error counts lines in it.
    const std::string utf8 = to_utf8(text ? std::u16string_view(text) : std::u16string_view());
    // The text is already decoded: an encoding declaration does not apply.
    const unsigned options = pugi::parse_default | pugi::parse_declaration | pugi::parse_doctype |
                             pugi::parse_comments | pugi::parse_pi;
    pugi::xml_parse_result result = state->tree.load_buffer(utf8.data(), utf8.size(), options, pugi::encoding_utf8);
    if (!result) {
        set_error(utf8, result.offset,
                  result.status == pugi::status_no_document_element ? "XML document must have a top level element."
                                                                     : result.description());
        // The parser can leave a partial tree behind. Emptying it keeps half a document from being
        // read or selected from.
        state->tree.reset();
        return s_false;
    }
    // Looks only at the direct children of the document; comments, processing instructions and the
    // declaration pass uncounted.
    size_t elements = 0;
    for (pugi::xml_node c : state->tree.children()) {
        if (c.type() == pugi::node_element)
            ++elements;
        else if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) {
            set_error(utf8, c.offset_debug(), "Invalid at the top level of the document.");
            state->tree.reset();
            return s_false;
        } else if (c.type() == pugi::node_doctype && state->prohibit_dtd) {
            set_error(utf8, c.offset_debug(), "DTD is prohibited.");
            state->tree.reset();
            return s_false;
        }
    }
    // "<a/><b/>" counts two and is refused, with the error placed at the end of the text.
    if (elements != 1) {
        set_error(utf8, ptrdiff_t(utf8.size()),
                  elements ? "Only one top level element is allowed in an XML document."
                           : "XML document must have a top level element.");
        state->tree.reset();
        return s_false;
    }
    // Comes last, once the tree is known to have exactly one root.
    namespace_error ns;
    if (!resolve_namespaces(state->tree, state->uris, ns)) {
        set_error(utf8, ns.offset, ns.reason);
        state->tree.reset();
        return s_false;
    }
    // Reached only after every check has passed, so the flag and s_ok agree.
    if (successful)
        *successful = true;
    return s_ok;
}

}  // namespace

// On false, out keeps what it held. The flags matter only for a boolean: true gives "True" with
// variant_alphabool and "-1" without it.
bool variant_to_text(const variant& in, std::u16string& out, uint16_t flags)
{
    switch (in.type) {
    case variant::kind::text:
        out = in.text;
        return true;
    case variant::kind::boolean:
        out = (flags & variant_alphabool) ? (in.boolean ? u"True" : u"False") : (in.boolean ? u"-1" : u"0");
        return true;
    default:
        return false;
    }
}

// The caller receives the single reference the object starts with and must release it. The
// document is usable at once, with an empty tree until load_xml succeeds.
hresult create_dom_document60(dom_document** out)
{
    if (!out)
        return e_pointer;
    *out = new document_impl();
    return s_ok;
}

}  // namespace msxml
