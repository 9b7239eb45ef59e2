// ascii_case.cpp: ASCII-only upper-casing; no locale is consulted, so the same
// text upper-cases alike in the driver and in the programs.
#include "common/text/ascii_case.h"

namespace cl {

namespace {

template <class S>
S upper(S text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z') c = typename S::value_type(c - 32);
    return text;
}

}  // namespace

std::string to_upper_ascii(std::string text)
{
    return upper(std::move(text));
}

std::u16string to_upper_ascii_w(std::u16string text)
{
    return upper(std::move(text));
}

}  // namespace cl
