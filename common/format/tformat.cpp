// tformat.cpp: the formatters that write to tracer lists.
#include "common/format/tformat.h"

#include <algorithm>

namespace cl {

basic_tformat::~basic_tformat()
{
    // Must happen here and not in the base destructor, by which time own and the put_ overrides
    // are gone.
    flush_text();
    trace_write(list, own);
}

t1format::~t1format()
{
    flush_text();
    if (staged)
        pass_on();
}

void t1format::put_chars(char c, uint32_t n)
{
    for (; n; --n) {
        stage[staged++] = c;
        if (staged == stage_size)
            pass_on();
    }
}

void t1format::put_text(const char* p, size_t n)
{
    while (n) {
        // Never zero: pass_on empties the stage as soon as it is full, so the loop always
        // advances.
        size_t k = std::min<size_t>(n, stage_size - staged);
        std::char_traits<char>::copy(stage + staged, p, k);
        staged += uint32_t(k);
        p += k;
        n -= k;
        if (staged == stage_size)
            pass_on();
    }
}

void t1format::pass_on()
{
    // The array has one element more than stage_size, so a full stage still has room for this NUL.
    stage[staged] = 0;
    trace_write_noflush(list, std::string_view(stage, staged));
    staged = 0;
}

}  // namespace cl
