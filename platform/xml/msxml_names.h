// msxml_names.h: namespaces of a parsed document and of XPath expressions.
// Every element and attribute in a namespace is renamed "n<k>:local", k
// being the namespace's place in the document's list, and the prefixes of
// an expression are rewritten the same way from "SelectionNamespaces"; so
// names match by namespace, whatever prefixes the document chose.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace msxml {

struct namespace_error {
    std::string reason;
    ptrdiff_t offset = 0;   // of the element that names the prefix
};

// Renames the document's names as above and fills uris; false with the
// first undeclared prefix.
bool resolve_namespaces(pugi::xml_document& doc, std::vector<std::string>& uris, namespace_error& error);

// Reads "xmlns:p='uri' xmlns:q=\"uri\"" into prefix -> uri; false when the
// text is not such a list.
bool parse_selection_namespaces(const std::string& text, std::map<std::string, std::string>& out);

// The expression with each "prefix:" replaced by the document's name for
// the namespace that the prefix is bound to; false for an unbound prefix.
bool rewrite_expression(const std::string& expression, const std::map<std::string, std::string>& bindings,
                        const std::vector<std::string>& uris, std::string& out);

}  // namespace msxml
