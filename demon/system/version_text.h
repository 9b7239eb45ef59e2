// version_text.h: version texts "major.minor.build" as one number, each
// part scaled by the digits the caller gives the parts after it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace demon {

// major * 10^(m+b) + minor * 10^b + build, with at most m digits of the
// minor part and b of the build part taken ("13.100.5", 2, 4 gives
// 13100005; "13" with 2, 0 gives 1300). 32-bit arithmetic.
uint32_t version_to_int(std::u16string_view text, int m, int b);
uint32_t aversion_to_int(std::string_view text, int m, int b);
inline uint32_t wstr_version_to_int(const std::u16string& text, int m, int b)
{
    return version_to_int(text, m, b);
}

}  // namespace demon
