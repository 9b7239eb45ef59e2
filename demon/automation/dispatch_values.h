// dispatch_values.h: the small conversions that the members of the
// automation objects share: BSTR arguments as views, texts and numbers as
// results.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/com/type_library.h"

namespace demon {

inline std::u16string_view text_of(com::bstr s)
{
    return s ? std::u16string_view(s, com::sys_string_len(s)) : std::u16string_view();
}

inline com::hresult give_text(std::u16string_view text, com::bstr* out)
{
    *out = com::sys_alloc_string_len(text.data(), uint32_t(text.size()));
    return *out ? com::s_ok : com::e_outofmemory;
}

inline com::hresult give_number(int32_t value, com::variant* out)
{
    out->vt = com::vt_i4;
    out->l_val = value;
    return com::s_ok;
}

// The answer to a script's ini write: S_OK when it was made; E_INVALIDARG
// when the ini file refused a section, key or value it would not read back
// as given; E_FAIL when the file could not be written (or cannot hold a
// character in its encoding).
inline com::hresult ini_write_result(bool written, bool names_writable)
{
    return written ? com::s_ok : names_writable ? com::e_fail : com::e_invalidarg;
}

}  // namespace demon
