// variant.h: OLE automation strings (BSTR: length-prefixed UTF-16 with a
// NUL) and VARIANT values with the type conversions the programs use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/com/com.h"

namespace com {

using bstr = char16_t*;
// Null text gives an empty string; null only when memory runs out.
bstr sys_alloc_string(const char16_t* text);
bstr sys_alloc_string_len(const char16_t* text, uint32_t length);
void sys_free_string(bstr s);
uint32_t sys_string_len(const char16_t* s);   // 0 for null

inline constexpr uint16_t vt_empty = 0;
inline constexpr uint16_t vt_null = 1;
inline constexpr uint16_t vt_i2 = 2;
inline constexpr uint16_t vt_i4 = 3;
inline constexpr uint16_t vt_bstr = 8;
inline constexpr uint16_t vt_dispatch = 9;   // an object's IDispatch, one reference held
inline constexpr uint16_t vt_bool = 11;
inline constexpr uint16_t vt_variant = 12;   // in type descriptions only: any value
inline constexpr uint16_t vt_unknown = 13;   // an object's IUnknown, one reference held
inline constexpr uint16_t vt_ui4 = 19;
inline constexpr uint16_t vt_i8 = 20;
inline constexpr uint16_t vt_ui8 = 21;

inline constexpr hresult disp_e_typemismatch = make_hresult(0x80020005);
inline constexpr hresult disp_e_overflow = make_hresult(0x8002000A);
inline constexpr hresult disp_e_badvartype = make_hresult(0x80020008);

// Flags of variant_change_type: with variant_localbool, text converts to
// and from a boolean also by the user locale's words for true and false.
inline constexpr uint16_t variant_localbool = 0x10;

struct variant {
    uint16_t vt = vt_empty;
    union {
        int16_t i_val;
        int16_t bool_val;   // -1 true, 0 false
        int32_t l_val;
        uint32_t ul_val;
        int64_t ll_val;
        uint64_t ull_val;
        bstr bstr_val;
        iunknown* punk_val;   // vt_unknown and vt_dispatch
    };
    variant() : ull_val(0) {}
};

void variant_init(variant* v);
// Frees a string value and releases an object; the variant becomes empty.
hresult variant_clear(variant* v);
hresult variant_copy(variant* destination, const variant* source);
// VariantChangeType between empty, null, i2, i4, ui4, i8, ui8, bool and
// bstr: numbers to and from decimal text (blanks around, one sign),
// disp_e_overflow when the value does not fit, disp_e_typemismatch for text
// that is no number. destination may be source. With variant_localbool a
// text that is the locale's word for true or false (any case) converts to
// a boolean; a boolean becomes text as that word in any case.
hresult variant_change_type(variant* destination, const variant* source, uint16_t flags, uint16_t vt);

// Test and caller conveniences.
variant variant_of_text(std::u16string_view text);
std::u16string variant_text(const variant& v);   // the bstr's text, else empty

}  // namespace com
