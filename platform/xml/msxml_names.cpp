// msxml_names.cpp: namespace resolution of parsed documents and the prefix
// rewrite of XPath expressions.
#include "platform/xml/msxml_names.h"

#include <algorithm>
#include <cctype>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace msxml {
namespace {

// Bound to the prefix "xml" without any declaration: lookup falls back to it when no enclosing
// element declares that prefix.
constexpr const char* xml_namespace = "http://www.w3.org/XML/1998/namespace";

// URIs are only ever appended, so an index once written into a name keeps pointing at the same URI
// for the rest of the walk.
size_t uri_index(std::vector<std::string>& uris, const std::string& uri)
{
    auto it = std::find(uris.begin(), uris.end(), uri);
    if (it != uris.end())
        return size_t(it - uris.begin());
    uris.push_back(uri);
    return uris.size() - 1;
}

std::string canonical(size_t index, const std::string& local)
{
    return "n" + std::to_string(index) + ":" + local;
}

// Bytes from 0x80 up count as name characters, which keeps multi-byte UTF-8 names in one piece.
// The cast matters: isalnum is undefined for negative char values.
bool name_char(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' ||
           static_cast<unsigned char>(c) >= 0x80;
}

}  // namespace

// Walks the tree depth first, renaming each element on entry. On false, the elements before the
// failing one are already renamed and uris is partly filled, so neither result is usable.
bool resolve_namespaces(pugi::xml_document& doc, std::vector<std::string>& uris, namespace_error& error)
{
    // The bindings in scope: for each prefix the stack of its URIs, and the
    // prefixes each open element declared, to drop them when it closes.
    // Walked without recursion and with constant-time look-ups: documents
    // are outside input and may nest deeply.
    std::unordered_map<std::string, std::vector<std::string>> bound;
    std::vector<std::vector<std::string>> declared;
    // Must run exactly once for each element opened, innermost first; otherwise the stacks in
    // bound no longer match the current depth.
    auto close_element = [&bound, &declared] {
        for (const std::string& prefix : declared.back())
            bound[prefix].pop_back();
        declared.pop_back();
    };
    // The innermost declaration wins. An xmlns="" pushes an empty URI, which hides an outer
    // default namespace until that element closes.
    auto lookup = [&bound](const std::string& prefix, bool& found) -> std::string {
        auto it = bound.find(prefix);
        if (it != bound.end() && !it->second.empty()) {
            found = true;
            return it->second.back();
        }
        found = prefix.empty() || prefix == "xml";   // no default namespace: none
        return prefix == "xml" ? std::string(xml_namespace) : std::string();
    };
    std::unordered_set<std::string> seen_attributes;

    pugi::xml_node node = doc.first_child();
    while (node) {
        bool descend = false;
        if (node.type() == pugi::node_element) {
            // Pushed even when the element declares nothing, so that close_element has an entry to
            // pop.
            declared.emplace_back();
            // Declarations are gathered before any name is looked up, because an element may use a
            // prefix it declares itself, as in <p:a xmlns:p="u">.
            for (pugi::xml_attribute a : node.attributes()) {
                std::string name = a.name();
                std::string prefix;
                if (name == "xmlns")
                    prefix = "";
                else if (name.compare(0, 6, "xmlns:") == 0)
                    prefix = name.substr(6);
                else
                    continue;
                bound[prefix].push_back(a.value());
                declared.back().push_back(prefix);
            }
            std::string name = node.name();
            size_t colon = name.find(':');
            std::string prefix = colon == std::string::npos ? std::string() : name.substr(0, colon);
            bool found = false;
            std::string uri = lookup(prefix, found);
            if (!found) {
                error.reason = "Reference to undeclared namespace prefix: '" + prefix + "'.";
                error.offset = node.offset_debug();
                return false;
            }
            // Without a colon, npos + 1 wraps to 0 and substr keeps the whole name: "item" under a
            // default namespace at index 0 becomes "n0:item".
            if (!uri.empty())
                node.set_name(canonical(uri_index(uris, uri), name.substr(colon + 1)).c_str());
            for (pugi::xml_attribute a : node.attributes()) {
                std::string an = a.name();
                size_t ac = an.find(':');
                // The default namespace does not apply to attributes, so unprefixed ones keep
                // their names, as do the declarations themselves.
                if (ac == std::string::npos || an.compare(0, 6, "xmlns:") == 0)
                    continue;
                std::string uri_a = lookup(an.substr(0, ac), found);
                if (!found) {
                    error.reason = "Reference to undeclared namespace prefix: '" + an.substr(0, ac) + "'.";
                    error.offset = node.offset_debug();
                    return false;
                }
                a.set_name(canonical(uri_index(uris, uri_a), an.substr(ac + 1)).c_str());
            }
            // Two attributes of one name (after their prefixes are resolved)
            // make the document invalid.
            seen_attributes.clear();
            // Runs after the renaming, so p:x and q:x collide when both prefixes are bound to one
            // URI: each has become, say, "n0:x".
            for (pugi::xml_attribute a : node.attributes()) {
                if (!seen_attributes.insert(a.name()).second) {
                    error.reason = "Duplicate attribute.";
                    error.offset = node.offset_debug();
                    return false;
                }
            }
            descend = true;
        }
        if (descend && node.first_child()) {
            node = node.first_child();
            continue;
        }
        if (descend)   // an element without children closes at once
            close_element();
        // Climbs until some ancestor has a next sibling, closing each element it leaves. In
        // <a><b/><c/></a>, b and c close above, a closes here, and reaching the document node ends
        // the walk.
        while (node && !node.next_sibling()) {
            node = node.parent();
            if (!node || node.type() == pugi::node_document) {
                node = pugi::xml_node();
                break;
            }
            close_element();
        }
        if (node)
            node = node.next_sibling();
    }
    return true;
}

// out is assigned only on success. Empty or blank text is a valid list and gives an empty map.
bool parse_selection_namespaces(const std::string& text, std::map<std::string, std::string>& out)
{
    std::map<std::string, std::string> result;
    size_t i = 0;
    auto skip_space = [&] {
        while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
            ++i;
    };
    while (true) {
        skip_space();
        if (i == text.size())
            break;
        if (text.compare(i, 5, "xmlns") != 0)
            return false;
        i += 5;
        std::string prefix;
        // Without a colon the prefix stays empty, and the URI is stored under the empty key.
        if (i < text.size() && text[i] == ':') {
            size_t start = ++i;
            while (i < text.size() && name_char(text[i]))
                ++i;
            prefix = text.substr(start, i - start);
            if (prefix.empty())
                return false;
        }
        skip_space();
        if (i == text.size() || text[i] != '=')
            return false;
        ++i;
        skip_space();
        if (i == text.size() || (text[i] != '\'' && text[i] != '"'))
            return false;
        // Only the same quote character ends the value, so the other kind may appear inside it.
        const char quote = text[i++];
        size_t end = text.find(quote, i);
        if (end == std::string::npos)
            return false;
        // A prefix given twice keeps its last URI.
        result[prefix] = text.substr(i, end - i);
        i = end + 1;
    }
    out = std::move(result);
    return true;
}

// uris must be the list that resolve_namespaces filled for the same document, since the indexes
// have to agree. With p bound to uris[1], "p:item[@id='p:x']" becomes "n1:item[@id='p:x']".
bool rewrite_expression(const std::string& expression, const std::map<std::string, std::string>& bindings,
                        const std::vector<std::string>& uris, std::string& out)
{
    std::string result;
    size_t i = 0;
    const size_t n = expression.size();
    while (i < n) {
        char c = expression[i];
        // String literals are copied untouched, as a colon inside one is no prefix; an
        // unterminated literal runs to the end.
        if (c == '\'' || c == '"') {
            size_t end = expression.find(c, i + 1);
            end = end == std::string::npos ? n : end + 1;
            result.append(expression, i, end - i);
            i = end;
            continue;
        }
        // None of these can start a name, so numbers and operators pass through one character at a
        // time.
        if (!name_char(c) || std::isdigit(static_cast<unsigned char>(c)) || c == '.' || c == '-') {
            result += c;
            ++i;
            continue;
        }
        size_t start = i;
        while (i < n && name_char(expression[i]))
            ++i;
        std::string word = expression.substr(start, i - start);
        // A double colon marks an axis: in "child::p:item", "child" is copied as it is and only
        // "p" is replaced. The asterisk admits "p:*".
        const bool prefixed = i + 1 < n && expression[i] == ':' && expression[i + 1] != ':' &&
                              (name_char(expression[i + 1]) || expression[i + 1] == '*');
        // Unprefixed names stay unchanged even if the bindings hold a default namespace, because
        // the empty key is never looked up.
        if (!prefixed) {
            result += word;
            continue;
        }
        auto bound = bindings.find(word);
        if (bound == bindings.end())
            return false;
        // Only the prefix is replaced; the colon and local name are copied by the next passes.
        // "nx" has no digit after the n, so it never equals a prefix made by canonical.
        auto it = std::find(uris.begin(), uris.end(), bound->second);
        // A namespace the document does not use matches nothing.
        result += it == uris.end() ? std::string("nx") : "n" + std::to_string(it - uris.begin());
    }
    out = std::move(result);
    return true;
}

}  // namespace msxml
