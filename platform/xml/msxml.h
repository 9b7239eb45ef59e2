// msxml.h: the XML document object model that the programs use (DOM
// document 6.0): documents, nodes, node lists and parse errors as counted
// objects, XPath selection with "SelectionNamespaces", over pugixml.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace msxml {

using hresult = int32_t;
inline constexpr hresult s_ok = 0;
inline constexpr hresult s_false = 1;
inline constexpr hresult e_fail = int32_t(0x80004005);
inline constexpr hresult e_invalidarg = int32_t(0x80070057);
inline constexpr hresult e_pointer = int32_t(0x80004003);
inline constexpr hresult e_outofmemory = int32_t(0x8007000E);
// The XPath expression is not valid (or names an undeclared prefix).
inline constexpr hresult e_xpath = int32_t(0xC00CE5FF);
inline bool succeeded(hresult hr) { return hr >= 0; }

enum class node_type : int32_t {
    invalid = 0,
    element = 1,
    attribute = 2,
    text = 3,
    cdata_section = 4,
    processing_instruction = 7,
    comment = 8,
    document = 9,
    document_type = 10,
};

// The value of a node or a property: empty, null, text or a boolean.
struct variant {
    enum class kind : uint8_t { empty, null, text, boolean } type = kind::empty;
    std::u16string text;
    bool boolean = false;
};

// VariantChangeType to text. With alpha_bool a boolean becomes "True" or
// "False", else "-1" or "0"; empty and null give false.
inline constexpr uint16_t variant_alphabool = 0x2;
bool variant_to_text(const variant& in, std::u16string& out, uint16_t flags);

// A counted object: one reference when made; the last release deletes it.
class counted {
public:
    uint32_t add_ref() noexcept { return ++refs; }
    uint32_t release() noexcept
    {
        uint32_t left = --refs;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~counted() = default;

private:
    std::atomic<uint32_t> refs{1};
};

class dom_node_list;

class dom_node : public counted {
public:
    virtual hresult get_node_type(node_type* out) = 0;
    // The name without its prefix.
    virtual hresult get_base_name(std::u16string* out) = 0;
    // The text of the node and all its descendants.
    virtual hresult get_text(std::u16string* out) = 0;
    // Null for elements and documents, the text for the other kinds.
    virtual hresult get_node_value(variant* out) = 0;
    virtual hresult get_child_nodes(dom_node_list** out) = 0;
    // XPath relative to this node; s_false and null when nothing matches.
    virtual hresult select_single_node(const char16_t* expression, dom_node** out) = 0;
    virtual hresult select_nodes(const char16_t* expression, dom_node_list** out) = 0;
};

class dom_node_list : public counted {
public:
    virtual hresult get_length(int32_t* out) = 0;
    // s_false and null past the end.
    virtual hresult get_item(int32_t index, dom_node** out) = 0;
};

class dom_parse_error : public counted {
public:
    // 0 after a successful load.
    virtual hresult get_error_code(int32_t* out) = 0;
    virtual hresult get_line(int32_t* out) = 0;       // from 1
    virtual hresult get_linepos(int32_t* out) = 0;    // from 1, in UTF-16 units
    virtual hresult get_reason(std::u16string* out) = 0;
};

class dom_document : public dom_node {
public:
    virtual hresult put_async(bool v) = 0;
    virtual hresult put_validate_on_parse(bool v) = 0;
    virtual hresult put_resolve_externals(bool v) = 0;
    // "ProhibitDTD" (boolean), "NewParser" (boolean), "SelectionLanguage"
    // ("XPath" only), "SelectionNamespaces" (xmlns declarations).
    virtual hresult set_property(const char16_t* name, const variant& value) = 0;
    virtual hresult get_property(const char16_t* name, variant* value) = 0;
    // Parses the text; *successful false (and s_false) when it does not parse.
    virtual hresult load_xml(const char16_t* text, bool* successful) = 0;
    virtual hresult get_parse_error(dom_parse_error** out) = 0;
    virtual hresult get_document_element(dom_node** out) = 0;
};

// A new, empty document (the DOM document 6.0 class, in process).
hresult create_dom_document60(dom_document** out);

}  // namespace msxml
