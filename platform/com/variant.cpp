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
    // Remembered so that text without a digit, such as "" or "-", is told apart from a real zero.
    const size_t digits_start = p;
    __int128 v = 0;
    while (p < text.size() && text[p] >= u'0' && text[p] <= u'9') {
        // The limit is checked after each digit, so v is at most 2^70 before the multiplication
        // and the 128-bit product can't overflow, however long the run of digits.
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
    // Digits come lowest first, so each goes in at the front: 305 builds "5", "05", "305".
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
    // Empty counts as 0 and any nonzero boolean as -1. Strings and null are handled by
    // variant_change_type before it asks here; other types give no value and end as
    // disp_e_badvartype.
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

// An object type may carry a null pointer; such a variant has no reference to count, so copying
// and clearing leave the pointer alone.
bool holds_object(const variant& v) { return (v.vt == vt_unknown || v.vt == vt_dispatch) && v.punk_val; }

// The user locale's words for the two truth values; this machine's users
// read English.
constexpr std::u16string_view locale_true = u"True", locale_false = u"False";

bool same_word(std::u16string_view a, std::u16string_view b)
{
    if (a.size() != b.size()) return false;
    auto fold = [](char16_t u) { return u >= u'a' && u <= u'z' ? char16_t(u - 32) : u; };
    for (size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

// The truth value a text names in the locale's words (blanks around allowed).
std::optional<bool> locale_bool(std::u16string_view text)
{
    while (!text.empty() && (text.front() == u' ' || text.front() == u'\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == u' ' || text.back() == u'\t')) text.remove_suffix(1);
    if (same_word(text, locale_true)) return true;
    if (same_word(text, locale_false)) return false;
    return std::nullopt;
}

template <typename T>
bool fits(__int128 v)
{
    // Both limits are widened to 128 bits first, so signed and unsigned values compare by size: -1
    // fails for uint32_t instead of wrapping to 4294967295.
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

// The block is a four-byte length, the characters and a NUL; the caller gets a pointer to the
// characters. "ab" takes 4 + 6 = 10 bytes and its prefix holds 4, the byte count without the NUL.
// As the length is given, text may contain NULs of its own.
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

// The block starts four bytes before the characters, so only a pointer from the sys_alloc
// functions may come here.
void sys_free_string(bstr s)
{
    if (s) std::free(reinterpret_cast<uint8_t*>(s) - sizeof(uint32_t));
}

// Reads the prefix instead of searching for the NUL, so s must be such a string, not a plain
// literal. A prefix of 6 means 3 characters.
uint32_t sys_string_len(const char16_t* s)
{
    if (s == nullptr) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(s) - sizeof(uint32_t), sizeof bytes);
    return bytes / uint32_t(sizeof(char16_t));
}

// Overwrites without freeing, for storage with no value yet or one already given up; variant_clear
// is for a variant that owns something.
void variant_init(variant* v)
{
    v->vt = vt_empty;
    v->ull_val = 0;
}

hresult variant_clear(variant* v)
{
    if (v == nullptr) return e_invalidarg;
    if (v->vt == vt_bstr) sys_free_string(v->bstr_val);
    if (holds_object(*v)) v->punk_val->release();
    variant_init(v);
    return s_ok;
}

// The destination must hold a valid variant, because its old value is cleared. That happens last,
// so running out of memory leaves it as it was.
hresult variant_copy(variant* destination, const variant* source)
{
    if (destination == nullptr || source == nullptr) return e_invalidarg;
    if (destination == source) return s_ok;
    variant copy = *source;
    if (source->vt == vt_bstr) {
        copy.bstr_val = sys_alloc_string_len(source->bstr_val, sys_string_len(source->bstr_val));
        if (copy.bstr_val == nullptr) return e_outofmemory;
    }
    // The copy takes its own reference before the destination lets go of its old value, whose
    // release could otherwise end the object being copied.
    if (holds_object(*source)) source->punk_val->add_ref();
    variant_clear(destination);
    *destination = copy;
    return s_ok;
}

hresult variant_change_type(variant* destination, const variant* source, uint16_t flags, uint16_t vt)
{
    if (destination == nullptr || source == nullptr) return e_invalidarg;
    if (source->vt == vt) return variant_copy(destination, source);
    const bool local_words = (flags & variant_localbool) != 0;
    variant result;
    result.vt = vt;
    std::optional<__int128> value;
    if (source->vt == vt_bstr) {
        if (vt != vt_empty && vt != vt_null) {
            const std::u16string_view text(source->bstr_val, sys_string_len(source->bstr_val));
            value = parse_number(text);
            // Words are tried only when the text is no number, so "1" is true with or without the
            // flag and "TRUE" needs it.
            if (!value && local_words && vt == vt_bool) {
                if (const std::optional<bool> word = locale_bool(text)) value = *word ? -1 : 0;
            }
            if (!value) return disp_e_typemismatch;
        }
    } else if (source->vt == vt_null) {
        if (vt != vt_empty && vt != vt_null) return disp_e_typemismatch;
    } else {
        value = numeric_value(*source);
        if (!value) return disp_e_badvartype;
    }
    switch (vt) {
    // These carry no payload, and value may be unset here, so it must not be read.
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
        const std::u16string text = source->vt == vt_bool ? std::u16string(*value ? locale_true : locale_false)
                                                          : number_text(*value);
        result.bstr_val = sys_alloc_string_len(text.data(), uint32_t(text.size()));
        if (result.bstr_val == nullptr) return e_outofmemory;
        break;
    }
    default: return disp_e_badvartype;
    }
    // result is complete by now and source isn't read again, which is what allows destination to
    // be source.
    variant_clear(destination);
    *destination = result;
    return s_ok;
}

// The caller owns the string and ends it with variant_clear. When memory runs out the variant is a
// vt_bstr with a null pointer, which variant_text reads as empty.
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
