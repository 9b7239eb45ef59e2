// format.h: one-call formatting through the "%?" engine: into a new string,
// onto the end of a string, or into a fixed buffer.
#pragma once

#include <cstddef>
#include <string>

#include "common/format/format_targets.h"

namespace cl {

// The finished text of a format text and its arguments, narrow or UTF-16.
template <typename... A>
std::string format(const char* text, const A&... args)
{
    basic_format<char> f(text);
    f.add(args...);
    return f.take_str();
}

template <typename... A>
std::u16string format(const char16_t* text, const A&... args)
{
    basic_format<char16_t> f(text);
    f.add(args...);
    return f.take_str();
}

// Appends the finished text to out.
template <typename T, typename... A>
void format_append(std::basic_string<T>& out, const T* text, const A&... args)
{
    basic_strformat<T>(out, text).add(args...);
}

// Into a buffer of size characters, cut to fit and NUL-terminated (a buffer
// of size 0 receives nothing); returns the length of the text written.
template <typename T, typename... A>
size_t format_buf(T* buffer, size_t size, const T* text, const A&... args)
{
    T* end;
    {
        basic_sformat<T> f(buffer, size, text);
        f.add(args...);
        f.flush_text();
        end = f.position();
    }
    return size_t(end - buffer);
}

}  // namespace cl
