// json.h: the JSON writer of status replies and records: a document to which
// the caller adds elements (named values, braces and brackets, line breaks,
// indentation steps); the document inserts the separators. Every element also
// has a readable text form (name=value items, three blanks apart, with
// explicit line breaks), chosen when the document is created.
#pragma once

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/format/format.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"

namespace cl {

// Kind bits of an element.
inline constexpr uint8_t jkind_opens = 0x01;     // JSON: no separator follows it
inline constexpr uint8_t jkind_closes = 0x02;    // JSON: the pending separator is dropped before it
inline constexpr uint8_t jkind_json = 0x04;      // shown in JSON
inline constexpr uint8_t jkind_text = 0x08;      // shown in the text form
inline constexpr uint8_t jkind_trim = 0x10;      // the pending separator loses its white space first
inline constexpr uint8_t jkind_indent = 0x20;    // indentation level + 1
inline constexpr uint8_t jkind_outdent = 0x40;   // indentation level - 1

class jformatter {
public:
    static constexpr uint8_t kind_value = jkind_json | jkind_text;   // 12: shown in both forms
    virtual uint8_t kind() const = 0;
    virtual std::string format(bool json, uint8_t option) const = 0;
    std::string to_string() const { return format(true, 0); }

protected:
    ~jformatter() = default;
};

// The JSON string content of a text: quotation mark and backslash escaped,
// control characters below 0x20 and every character from 128 up as \u and
// four upper-case hex digits; the result is pure ASCII.
std::string json_escape_w(std::u16string_view text);

// Braces, brackets and the line break, optionally named ("name":{ in JSON).
template <char C, uint8_t K>
class jctrl final : public jformatter {
public:
    jctrl() = default;
    explicit jctrl(std::string_view name) : name(name) {}
    uint8_t kind() const override { return K; }
    std::string format(bool json, uint8_t) const override
    {
        if (name.empty()) return std::string(1, C);
        return json ? "\"" + name + "\":" + C : name + " = " + C;
    }
    std::string name;
};
using jobject_open = jctrl<'{', jkind_opens | jkind_json>;
using jobject_close = jctrl<'}', jkind_closes | jkind_json>;
using jarray_open = jctrl<'[', jkind_opens | jkind_json>;
using jarray_close = jctrl<']', jkind_closes | jkind_json>;
using jline_break = jctrl<'\n', jkind_text | jkind_trim>;
inline const jobject_open jbrace_open;
inline const jobject_close jbrace_close;
inline const jarray_open jbracket_open;
inline const jarray_close jbracket_close;
inline const jline_break jnewline;

// An indentation step of the text form (shows nothing itself).
class jindent_t final : public jformatter {
public:
    uint8_t kind() const override { return jkind_text | jkind_indent; }
    std::string format(bool, uint8_t) const override { return {}; }
};
inline const jindent_t jindent;

namespace json_detail {

// Value types written as JSON strings.
template <class T>
inline constexpr bool quoted = !std::is_arithmetic_v<T>;

// A number and its text: JSON writes the number when the document's option
// is set, else the text; the text form writes the text.
template <class T>
struct is_pair : std::false_type {};
template <class N>
struct is_pair<std::pair<N, std::string>> : std::true_type {};

template <class T>
std::string integer_text(T v)
{
    char buffer[24];
    const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
    return std::string(buffer, end);
}

// Six decimals with trailing zeros removed (one kept after the point); a
// value without a JSON number (not finite, or too large) is null.
std::string double_text(double v);
// The whole item: "name": and the value, or the value alone.
std::string json_item(const std::string& name, const std::string& value, bool quoted);
// The label with its first "%k" replaced by the name.
std::u16string label_with_name(const char16_t* label, const std::string& name);

template <class T>
std::u16string value_text(const char16_t* fmt, const T& v)
{
    if constexpr (is_pair<T>::value)
        return cl::format(fmt, v.second);
    else
        return cl::format(fmt, v);
}

}  // namespace json_detail

// A named value; it points at the caller's value, which must live until the
// element has been added. The label, when given, is the text form's format
// text ("%k" stands for the name).
template <class T>
class jnv final : public jformatter {
public:
    jnv(std::string_view name, const T& value, const char16_t* label = nullptr)
        : name(name), value(&value), label(label)
    {
    }
    uint8_t kind() const override { return kind_value; }
    std::string format(bool json, uint8_t option) const override
    {
        using namespace json_detail;
        if (json) {
            std::string v;
            if constexpr (std::is_same_v<T, bool>)
                v = *value ? "true" : "false";
            else if constexpr (std::is_integral_v<T>)
                v = json_detail::integer_text(*value);   // the same decimal text "%?" gives, without the engine
            else if constexpr (std::is_floating_point_v<T>)
                return json_item(name, double_text(double(*value)), false);
            else if constexpr (is_pair<T>::value)
                v = option ? json_escape_w(cl::format(u"%?", value->first)) : json_escape_w(to_wide(value->second));
            else
                v = json_escape_w(value_text(u"%?", *value));
            return json_item(name, v, quoted<T>);
        }
        if (label) return to_utf8(value_text(label_with_name(label, name).c_str(), *value));
        std::string v = to_utf8(value_text(u"%?", *value));
        return name.empty() ? v : name + "=" + v;
    }
    std::string name;
    const T* value;
    const char16_t* label;
};

// The document; itself an element, so that a finished document can be added
// to another as one value.
class jformat final : public jformatter {
public:
    explicit jformat(bool json = true, uint8_t option = 0) : json(json), option(option) {}
    jformat& add(const jformatter& e);
    uint8_t kind() const override { return kind_value; }
    std::string format(bool, uint8_t) const override { return text; }
    const std::string& str() const { return text; }

    std::string text;
    std::string separator;
    std::string separator_unit = "   ";
    int32_t indent_width = 3;
    int32_t level = 0;
    bool json;
    uint8_t option;
};

}  // namespace cl
