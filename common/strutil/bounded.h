// bounded.h: lengths and copies of character buffers of a fixed size, as the
// format engine, trace line prefixes and tool tips use them.
#pragma once

#include <cstddef>

namespace cl {

// Characters before the first NUL, at most max.
template <typename C>
size_t bounded_nlen(const C* p, size_t max)
{
    size_t n = 0;
    while (n < max && p[n])
        ++n;
    return n;
}

inline size_t str_nlen(const char* p, size_t max) { return bounded_nlen(p, max); }
inline size_t wcs_nlen(const char16_t* p, size_t max) { return bounded_nlen(p, max); }

// Copies at most n characters and fills the rest of the n with NULs, as the
// C library's bounded copy does; then a NUL at position n - 1 (n > 0), so the
// buffer is always terminated. Returns the buffer.
template <typename C>
C* bounded_copy_z(C* buffer, const C* source, size_t n)
{
    size_t i = 0;
    for (; i < n && source[i]; ++i)
        buffer[i] = source[i];
    for (; i < n; ++i)
        buffer[i] = C(0);
    if (n)
        buffer[n - 1] = C(0);
    return buffer;
}

inline char* strncpy_z(char* buffer, const char* source, size_t n)
{
    return bounded_copy_z(buffer, source, n);
}

inline char16_t* wcsncpy_z(char16_t* buffer, const char16_t* source, size_t n)
{
    return bounded_copy_z(buffer, source, n);
}

}  // namespace cl
