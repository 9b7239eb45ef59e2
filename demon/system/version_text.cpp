// version_text.cpp: version texts as numbers.
#include "demon/system/version_text.h"

namespace demon {
namespace {

// Reads the parts of a version text from left to right and scales the sum by a power of ten before
// adding the next part. The wide and the narrow entry point share this one template. With m 2 and
// b 5, "13.10.3004" goes 13, 1300, 1310, 131000000, 131003004.
template <typename C>
uint32_t version_number(std::basic_string_view<C> t, int m, int b)
{
    size_t at = 0;
    auto blank = [&] { return at < t.size() && (t[at] == ' ' || (t[at] >= 9 && t[at] <= 13)); };
    auto digit = [&] { return at < t.size() && t[at] >= '0' && t[at] <= '9'; };
    auto read = [&](int limit) {   // limit < 0: every digit
        uint32_t v = 0;
        for (int n = 0; digit() && (limit < 0 || n < limit); ++n, ++at) v = v * 10 + uint32_t(t[at] - '0');
        return v;
    };
    auto power = [](int e) {
        uint32_t p = 1;
        while (e-- > 0) p *= 10;
        return p;
    };
    while (blank()) ++at;
    uint32_t value = read(-1);
    if (m <= 0) return value;
    value *= power(m);
    if (at >= t.size() || t[at] != '.') return value;
    ++at;
    value += read(m);
    if (b <= 0) return value;
    value *= power(b);
    while (digit()) ++at;
    // Minor digits beyond the first m were stepped over above, so "13.109.7" with m 2 still finds
    // its second dot.
    if (at >= t.size() || t[at] != '.') return value;
    ++at;
    return value + read(b);
}

}  // namespace

uint32_t version_to_int(std::u16string_view text, int m, int b) { return version_number(text, m, b); }
uint32_t aversion_to_int(std::string_view text, int m, int b) { return version_number(text, m, b); }

}  // namespace demon
