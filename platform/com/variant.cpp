// variant.cpp: BSTR allocation with its length prefix, and VARIANT copies,
// clearing and type conversion.
#include "platform/com/variant.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

namespace com {

namespace {

// Decimal text to a value: blanks, an optional sign, digits, blanks.
std::optional<__int128> parse_number(std::u16string_view text)
{
    size_t p = 0;
    auto blank = [](char16_t u) { return u == u' ' || (u >= 9 && u <= 13); };
    while (p < text.size() && blank(text[p]))
        ++p;
    bool negative = false;
    if (p < text.size() && (text[p] == u'-' || text[p] == u'+')) negative = text[p++] == u'-';
    const size_t digits_start = p;
    __int128 v = 0;
    while (p < text.size() && text[p] >= u'0' && text[p] <= u'9') {
        v = v * 10 + (text[p++] - u'0');
        if (v > (__int128(1) << 70)) return std::nullopt;   // far past any 64-bit value
    }
    if (p == digits_start) return std::nullopt;
    while (p < text.size() && blank(text[p]))
        ++p;
    if (p != text.size()) return std::nullopt;
    return negative ? -v : v;
}

std::u16string number_text(__int128 v)
{
    if (v == 0) return u"0";
    const bool negative = v < 0;
    unsigned __int128 m = negative ? static_cast<unsigned __int128>(-v) : static_cast<unsigned __int128>(v);
    std::u16string out;
    while (m) {
        out.insert(out.begin(), char16_t(u'0' + int(m % 10)));
        m /= 10;
    }
    if (negative) out.insert(out.begin(), u'-');
    return out;
}

// The value of a numeric or boolean variant.
std::optional<__int128> numeric_value(const variant& v)
{
    switch (v.vt) {
    case vt_empty: return 0;
    case vt_i2: return v.i_val;
    case vt_bool: return v.bool_val ? -1 : 0;
    case vt_i4: return v.l_val;
    case vt_ui4: return v.ul_val;
    case vt_i8: return v.ll_val;
    case vt_ui8: return v.ull_val;
    default: return std::nullopt;
    }
}

template <typename T>
bool fits(__int128 v)
{
    return v >= __int128(std::numeric_limits<T>::min()) && v <= __int128(std::numeric_limits<T>::max());
}

}  // namespace

bstr sys_alloc_string(const char16_t* text)
{
    uint32_t length = 0;
    if (text)
        while (text[length])
            ++length;
    return sys_alloc_string_len(text, length);
}

bstr sys_alloc_string_len(const char16_t* text, uint32_t length)
{
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + (size_t(length) + 1) * sizeof(char16_t)));
    if (block == nullptr) return nullptr;
    const uint32_t bytes = length * uint32_t(sizeof(char16_t));
    std::memcpy(block, &bytes, sizeof bytes);
    auto* s = reinterpret_cast<char16_t*>(block + sizeof(uint32_t));
    if (text) std::memcpy(s, text, bytes);
    else std::memset(s, 0, bytes);
    s[length] = u'\0';
    return s;
}

void sys_free_string(bstr s)
{
    if (s) std::free(reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t));
}

uint32_t sys_string_len(const char16_t* s)
{
    if (s == nullptr) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(s) - sizeof(uint32_t), sizeof bytes);
    return bytes / uint32_t(sizeof(char16_t));
}

void variant_init(variant* v)
{
    v->vt = vt_empty;
    v->ull_val = 0;
}

hresult variant_clear(variant* v)
{
    if (v == nullptr) return e_invalidarg;
    if (v->vt == vt_bstr) sys_free_string(v->bstr_val);
    if (v->vt == vt_unknown && v->punk_val) v->punk_val->release();
    variant_init(v);
    return s_ok;
}

hresult variant_copy(variant* destination, const variant* source)
{
    if (destination == nullptr || source == nullptr) return e_invalidarg;
    if (destination == source) return s_ok;
    variant copy = *source;
    if (source->vt == vt_bstr) {
        copy.bstr_val = sys_alloc_string_len(source->bstr_val, sys_string_len(source->bstr_val));
        if (copy.bstr_val == nullptr) return e_outofmemory;
    }
    if (source->vt == vt_unknown && source->punk_val) source->punk_val->add_ref();
    variant_clear(destination);
    *destination = copy;
    return s_ok;
}

hresult variant_change_type(variant* destination, const variant* source, uint16_t, uint16_t vt)
{
    if (destination == nullptr || source == nullptr) return e_invalidarg;
    if (source->vt == vt) return variant_copy(destination, source);
    variant result;
    result.vt = vt;
    std::optional<__int128> value;
    if (source->vt == vt_bstr) {
        if (vt != vt_empty && vt != vt_null) {
            value = parse_number(std::u16string_view(source->bstr_val, sys_string_len(source->bstr_val)));
            if (!value) return disp_e_typemismatch;
        }
    } else if (source->vt == vt_null) {
        if (vt != vt_empty && vt != vt_null) return disp_e_typemismatch;
    } else {
        value = numeric_value(*source);
        if (!value) return disp_e_badvartype;
    }
    switch (vt) {
    case vt_empty:
    case vt_null: break;
    case vt_i2:
        if (!fits<int16_t>(*value)) return disp_e_overflow;
        result.i_val = int16_t(*value);
        break;
    case vt_bool: result.bool_val = *value ? -1 : 0; break;
    case vt_i4:
        if (!fits<int32_t>(*value)) return disp_e_overflow;
        result.l_val = int32_t(*value);
        break;
    case vt_ui4:
        if (!fits<uint32_t>(*value)) return disp_e_overflow;
        result.ul_val = uint32_t(*value);
        break;
    case vt_i8:
        if (!fits<int64_t>(*value)) return disp_e_overflow;
        result.ll_val = int64_t(*value);
        break;
    case vt_ui8:
        if (!fits<uint64_t>(*value)) return disp_e_overflow;
        result.ull_val = uint64_t(*value);
        break;
    case vt_bstr: {
        const std::u16string text = source->vt == vt_bool ? (*value ? u"True" : u"False") : number_text(*value);
        result.bstr_val = sys_alloc_string_len(text.data(), uint32_t(text.size()));
        if (result.bstr_val == nullptr) return e_outofmemory;
        break;
    }
    default: return disp_e_badvartype;
    }
    variant_clear(destination);
    *destination = result;
    return s_ok;
}

variant variant_of_text(std::u16string_view text)
{
    variant v;
    v.vt = vt_bstr;
    v.bstr_val = sys_alloc_string_len(text.data(), uint32_t(text.size()));
    return v;
}

std::u16string variant_text(const variant& v)
{
    if (v.vt != vt_bstr || v.bstr_val == nullptr) return {};
    return std::u16string(v.bstr_val, sys_string_len(v.bstr_val));
}

}  // namespace com
