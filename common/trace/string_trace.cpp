// string_trace.cpp: the string sinks and the counting sink.
#include "common/trace/string_trace.h"

#include "common/text/convert.h"

namespace cl {

void string_trace::write(std::string_view text, bool)
{
    // With a null target the text is dropped without an error.
    if (target)
        target->append(text);
}

void wstring_trace::write_w(std::u16string_view text, bool)
{
    if (target)
        target->append(text);
}

void wstring_trace::write(std::string_view text, bool may_flush)
{
    // The explicit length lets a view without a closing NUL be converted.
    write_w(to_wide_n(cp_acp, text.data(), uint32_t(text.size())), may_flush);
}

void count_data_trace::write(std::string_view text, bool)
{
    // Counting stops before the first NUL, so five bytes holding "ab", NUL, "cd" add 2.
    size_t end = text.find('\0');
    bytes += end == std::string_view::npos ? text.size() : end;
}

}  // namespace cl
