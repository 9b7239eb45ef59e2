// format_base.h: the "%?" format engine. A formatter walks its format text
// once; the caller hands it the arguments one at a time through typed
// operations, and each is converted and written to the target as it arrives.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/address/address.h"

namespace cl {

// The engine for narrow (char) or UTF-16 (char16_t) text. A target derived
// from it (format_targets.h) decides where the text goes through the three
// virtual operations. The engine reports no errors: every format text and
// every sequence of arguments gives a defined text.
template <typename T>
class format_base {
public:
    using char_type = T;
    using string_type = std::basic_string<T>;

    // Bits of flags.
    static constexpr uint8_t flag_left = 0x01;       // "-"
    static constexpr uint8_t flag_plus = 0x02;       // "+"
    static constexpr uint8_t flag_space = 0x04;      // " "
    static constexpr uint8_t flag_alt = 0x08;        // "#"
    static constexpr uint8_t flag_group = 0x10;      // "'"
    static constexpr uint8_t flag_fixed = 0x20;      // ","
    static constexpr uint8_t flag_width_arg = 0x40;  // "*"
    static constexpr uint8_t flag_prec_arg = 0x80;   // ".*"
    // Bits of state.
    static constexpr uint8_t state_digits_arg = 0x01;  // "~*"
    static constexpr uint8_t state_double = 0x02;      // the field is a double's text
    static constexpr uint8_t state_units_dec = 0x04;   // "k" before the letter: steps of 1000
    static constexpr uint8_t state_units_bin = 0x08;   // "K" before the letter: steps of 1024

    format_base(const format_base&) = delete;
    format_base& operator=(const format_base&) = delete;

    // Starts a new format text on the same target, continuing its output;
    // the rest of the previous text is written first (as by flush_text).
    format_base& set_format(const T* text);

    // One 32-bit integer: the value signed and unsigned, and the letter that
    // "?" and "i" stand for ('d' for signed types, 'u' for unsigned ones).
    // A pending "*", ".*" or "~*" request takes the value instead.
    format_base& add_int(int32_t v, uint32_t uv, char default_letter);
    format_base& add_int_d(int32_t v) { return add_int(v, uint32_t(v), 'd'); }
    format_base& add_signed(int32_t v) { return add_int(v, uint32_t(v), 'd'); }
    format_base& add_unsigned(uint32_t v) { return add_int(int32_t(v), v, 'u'); }
    format_base& add_int64(int64_t v, uint64_t uv, char default_letter);
    // Lower-case hex with "0x" (a null pointer prints 0).
    format_base& add_ptr(const void* p);
    // Strings: length -1 reads up to the NUL. A pointer below 4096 prints
    // "(null)" when null_text is set and nothing otherwise. Text of the other
    // width is converted (the ANSI code page).
    format_base& add_str(const char* p, ptrdiff_t length, bool null_text);
    format_base& add_wstr(const char16_t* p, ptrdiff_t length, bool null_text);
    format_base& add_wcstr(const char16_t* p) { return add_wstr(p, -1, true); }
    // Fixed-point text, 6 decimals unless a precision is given; "#OVERFLOW#"
    // from 2^64 up and "#NAN#" for a NaN.
    format_base& add_double(double v);
    // Addresses and GUIDs as text fields. "#" asks for the bracketed IPv6 form
    // and for "-" between the pairs of a MAC address; the "0" flag for the
    // IPv6 form without zero-run compression.
    format_base& add_ipv4(ip_adr a);
    format_base& add_ipv6(const ipv6_adr& a);
    format_base& add_dual_ip(const dual_ip_adr& a);
    format_base& add_mac(const eth_adr& a);
    format_base& add_guid(const guid& g);
    // A connection's two endpoints, "first address:port to second
    // address:port", addresses as "%?" prints them (IPv4-mapped ones dotted)
    // and ports in decimal; narrow text only. The placeholder's flags do not
    // reach the parts: the whole text is laid out as one text field.
    format_base& add_connection(const dual_ip_adr& first, uint16_t first_port, const dual_ip_adr& second,
                                uint16_t second_port)
        requires std::same_as<T, char>;

    // Any number of arguments, each by its type (see add_one).
    template <typename... A>
    format_base& add(const A&... args)
    {
        (add_one(args), ...);
        return *this;
    }

    // Writes the rest of the format text (a placeholder without an argument
    // prints nothing), then returns the target's text.
    string_type str();
    void flush_text();

protected:
    // Resets the placeholder's flags, width and precision and takes the
    // format text without copying any of it: the derived target calls
    // start() once its own fields are set.
    explicit format_base(const T* text) noexcept : cursor(text) {}
    ~format_base() = default;

    void start() { copy_text(); }

    virtual void put_chars(T c, uint32_t n) = 0;
    virtual void put_text(const T* p, size_t n) = 0;
    virtual string_type result() { return string_type(); }

private:
    enum class field_kind : uint8_t { text, decimal, number };

    template <typename V>
    void add_one(const V& v);

    void copy_text();
    void parse_spec();
    void reset_spec();
    bool serve_request(int64_t v);
    T letter() const { return cursor ? *cursor : T(0); }
    void put_integer(int64_t v, uint64_t uv, char default_letter, int bits);
    void put_field(const T* text, size_t length, field_kind kind, T suffix = T(0));
    template <typename C>
    void put_string(const C* p, ptrdiff_t length, bool null_text);
    template <typename Write>
    format_base& put_address(Write write);

    int8_t width = 0;
    int8_t precision = -1;
    int8_t digits = -1;
    uint8_t flags = 0;
    uint8_t state = 0;
    T fill = T(' ');
    T sign = T(0);
    T prefix[3] = {};
    T* prefix_end = prefix;
    const T* cursor = nullptr;
};

// A type that the engine prints by a function of its own: a free function
// format_value(format_base<T>&, const V&) found by argument lookup.
template <typename T, typename V>
concept has_format_value = requires(format_base<T>& f, const V& v) { format_value(f, v); };

// What "%?" prints for each argument type:
// - bool, integers, enumerations: decimal ('d' for signed, 'u' for unsigned);
// - narrow and UTF-16 strings (pointers, arrays, strings, views): the text;
// - other pointers: "0x" and hex digits;
// - double and float: fixed-point text;
// - addresses and GUIDs: their text;
// - any other type with a format_value function: what that writes.
template <typename T>
template <typename V>
void format_base<T>::add_one(const V& v)
{
    if constexpr (has_format_value<T, V>) {
        format_value(*this, v);
    } else if constexpr (std::is_same_v<V, bool>) {
        add_int(v, v, 'u');
    } else if constexpr (std::is_enum_v<V>) {
        add_one(static_cast<std::underlying_type_t<V>>(v));
    } else if constexpr (std::is_integral_v<V>) {
        constexpr char letter = std::is_signed_v<V> ? 'd' : 'u';
        if constexpr (sizeof(V) <= 4)
            add_int(int32_t(v), uint32_t(v), letter);
        else
            add_int64(int64_t(v), uint64_t(v), letter);
    } else if constexpr (std::is_floating_point_v<V>) {
        add_double(double(v));
    } else if constexpr (std::is_array_v<V>) {
        using E = std::remove_cv_t<std::remove_extent_t<V>>;
        static_assert(std::is_same_v<E, char> || std::is_same_v<E, char16_t>, "no format for this array");
        // A character array may fill its whole size without a terminator.
        size_t n = 0;
        while (n < std::extent_v<V> && v[n])
            ++n;
        if constexpr (std::is_same_v<E, char>)
            add_str(v, ptrdiff_t(n), true);
        else
            add_wstr(v, ptrdiff_t(n), true);
    } else if constexpr (std::is_null_pointer_v<V>) {
        add_ptr(v);
    } else if constexpr (std::is_same_v<V, const char*> || std::is_same_v<V, char*>) {
        add_str(v, -1, true);
    } else if constexpr (std::is_same_v<V, const char16_t*> || std::is_same_v<V, char16_t*>) {
        add_wstr(v, -1, true);
    } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
        // An empty view may have no data: it is empty text, not a null pointer.
        std::string_view s = v;
        add_str(s.empty() ? "" : s.data(), ptrdiff_t(s.size()), true);
    } else if constexpr (std::is_convertible_v<const V&, std::u16string_view>) {
        std::u16string_view s = v;
        add_wstr(s.empty() ? u"" : s.data(), ptrdiff_t(s.size()), true);
    } else if constexpr (std::is_pointer_v<V>) {
        add_ptr(v);
    } else if constexpr (std::is_same_v<V, ip_adr>) {
        add_ipv4(v);
    } else if constexpr (std::is_same_v<V, ipv6_adr>) {
        add_ipv6(v);
    } else if constexpr (std::is_same_v<V, dual_ip_adr>) {
        add_dual_ip(v);
    } else if constexpr (std::is_same_v<V, eth_adr>) {
        add_mac(v);
    } else if constexpr (std::is_same_v<V, guid>) {
        add_guid(v);
    } else {
        static_assert(sizeof(V) == 0, "no format for this type: give it a format_value function");
    }
}

extern template class format_base<char>;
extern template class format_base<char16_t>;

}  // namespace cl
