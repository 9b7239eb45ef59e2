// value_text.cpp: unit letters, time spans and padded decimal digits.
#include "common/format/value_text.h"

#include <algorithm>

#include "common/format/format.h"
#include "common/text/int_text.h"

namespace cl {

namespace {

// Indexed by the exponent e; the blank at 0 is a placeholder, since a letter is added only for e >
// 0.
constexpr char unit_letters[] = " KMGTPE";

// Picks a unit e, splits the value into whole units and a rest, and spends what is left of the
// digit budget n on decimals. With units_total the blank, sign, point and letter are paid from
// that budget too.
template <typename T>
std::basic_string<T> units_text(uint64_t value, uint32_t options)
{
    const bool total = options & units_total;
    const bool decimal = options & units_decimal;
    const bool negative = (options & units_signed) && int64_t(value) < 0;

    int n = int((options & units_digits_mask) >> 1);
    if (n == 0)
        n = 6;
    if (total) {
        if (!(options & units_no_blank))
            --n;
        if (negative)
            --n;
    }
    n = std::max(n, 1);   // a budget spent on blank and sign still shows digits

    // Negating in unsigned arithmetic also works for INT64_MIN, whose magnitude does not fit an
    // int64_t.
    const uint64_t mag = negative ? 0 - value : value;
    auto unit = [decimal](int e) { return decimal ? pow10_u64(uint32_t(3 * e)) : uint64_t(1) << (10 * e); };

    int e = 0;
    if (options & units_largest) {
        // The test e < 6 has to come first: unit(7) would shift a 64-bit one by 70.
        while (e < 6 && mag >= unit(e + 1))
            ++e;
    } else {
        // 10^19 is the largest power of ten that fits 64 bits, hence the cap at 19.
        uint64_t limit = pow10_u64(uint32_t(std::min(n, 19)));
        if (mag >= limit) {
            for (;;) {
                if (e == 0 && total)
                    limit /= 10;   // room for the letter
                ++e;
                // Takes the smallest unit whose whole part fits the budget, or the last one if
                // none does.
                if (mag / unit(e) < limit || e == 6)
                    break;
            }
        }
    }
    const uint64_t whole = mag / unit(e);
    uint64_t rest = mag - whole * unit(e);

    std::basic_string<T> r;
    if (negative)
        r += T('-');
    char digits[int_text_size];
    int whole_digits = int(uint_to_chars(whole, digits, 10));
    if (e == 0) {
        r.append(digits, digits + whole_digits);
    } else {
        int room = n - (total ? 1 : 0) - whole_digits;
        // With units_total the decimal point needs a place as well, so decimals appear only if at
        // least two are free.
        if (room > (total ? 1 : 0)) {
            int d = room - (total ? 1 : 0);
            uint64_t fraction;
            if (decimal) {
                fraction = d >= 3 * e ? rest * pow10_u64(uint32_t(d - 3 * e)) : rest / pow10_u64(uint32_t(3 * e - d));
            } else {
                uint64_t scale = pow10_u64(uint32_t(d));
                int shift = 10 * e;
                // Halving rest and lowering shift together keeps the ratio while making the
                // product fit 64 bits. For 1000000 in K with three decimals no halving is needed:
                // the rest is 576, and 576 * 1000 >> 10 gives 562.
                while (rest > UINT64_MAX / scale) {
                    rest >>= 1;
                    --shift;
                }
                fraction = rest * scale >> shift;
            }
            std::basic_string<T> number;
            if constexpr (std::is_same_v<T, char>)
                format_append(number, "%?.%0*?", whole, d, fraction);
            else
                format_append(number, u"%?.%0*?", whole, d, fraction);
            if (!(options & units_keep_zeros)) {
                // The point ends this loop, so zeros of the whole part survive: "10.000" becomes
                // "10".
                while (number.back() == T('0'))
                    number.pop_back();
                if (number.back() == T('.'))
                    number.pop_back();
            }
            r += number;
        } else {
            r.append(digits, digits + whole_digits);
        }
    }
    // The blank is added even when no letter follows, so 1536 can print as "1536 ".
    if (!(options & units_no_blank))
        r += T(' ');
    if (e > 0) {
        char letter = unit_letters[e];
        if (options & units_lower)
            letter = char(letter - 'A' + 'a');
        r += T(letter);
    }
    return r;
}

}  // namespace

std::string format_units(uint64_t value, uint32_t options) { return units_text<char>(value, options); }

std::u16string format_units_w(uint64_t value, uint32_t options)
{
    return units_text<char16_t>(value, options);
}

std::u16string to_units_wstring(uint64_t value, uint32_t options) { return format_units_w(value, options); }

// Writes parts from the largest down. Once one is written, the smaller ones follow even if zero,
// until the limit is reached; d counts the parts so far.
std::string duration_to_string(uint64_t value, uint32_t flags)
{
    uint64_t seconds = value;
    uint64_t rest_ns = 0;   // the part below a second, in nanoseconds
    int unit_rank = 0;      // 0 seconds, 1 ms, 2 us, 3 ns
    // Tested from the finest unit up, so the finer one wins when several flags are set.
    if (flags & duration_ns) {
        seconds = value / 1'000'000'000;
        rest_ns = value % 1'000'000'000;
        unit_rank = 3;
    } else if (flags & duration_us) {
        seconds = value / 1'000'000;
        rest_ns = value % 1'000'000 * 1000;
        unit_rank = 2;
    } else if (flags & duration_ms) {
        seconds = value / 1000;
        rest_ns = value % 1000 * 1'000'000;
        unit_rank = 1;
    }
    uint32_t limit = (flags >> 3) & 7;
    if (limit == 0)
        limit = 255;

    std::string r;
    uint32_t d = 0;
    // A unit opens the text only from a threshold above one: two years of 365 days here, then two
    // days and 100 minutes. So 90061 seconds start with 25h, not 1d.
    if (seconds >= 63'072'000) {
        format_append(r, " %?a", seconds / 31'536'000);
        seconds %= 31'536'000;
        ++d;
    }
    if ((seconds >= 172'800 || d) && d < limit) {
        format_append(r, " %?d", seconds / 86'400);
        seconds %= 86'400;
        ++d;
    }
    if ((seconds >= 6000 || d) && d < limit) {
        format_append(r, " %?h", seconds / 3600);
        seconds %= 3600;
        ++d;
    }
    bool ended = false;
    if (seconds >= 60 || d) {
        if (d < limit) {
            format_append(r, " %?m", seconds / 60);
            seconds %= 60;
            ++d;
        } else {
            ended = true;
        }
    }
    // Each three decimals use up one part of the limit besides the seconds, so a tight limit
    // shortens the fraction before it drops the seconds.
    if (!ended && d < limit) {
        format_append(r, " %?", seconds);
        // Rounding half up stops short of a whole second: the seconds are
        // already written.
        if (unit_rank == 3 && d + 3 < limit) {
            if (rest_ns)
                format_append(r, ".%09?", rest_ns);
        } else if (unit_rank >= 2 && d + 2 < limit) {
            uint64_t us = std::min<uint64_t>((rest_ns + 500) / 1000, 999'999);
            if (us)
                format_append(r, ".%06?", us);
        } else if (unit_rank >= 1 && d + 1 < limit) {
            // For a rest of 999,600,000 ns rounding would give 1000, which min holds at 999.
            uint64_t ms = std::min<uint64_t>((rest_ns + 500'000) / 1'000'000, 999);
            if (ms)
                format_append(r, ".%03?", ms);
        }
        r += 's';
    }
    // Each part was written with a blank in front; the first one goes.
    if (!r.empty())
        r.erase(0, 1);
    return r;
}

// Returns the end of the digits and adds no terminator. The caller's buffer needs room for up to
// 32 characters.
char* uint_to_dec_padded(char* out, uint64_t v, uint32_t min_digits)
{
    char scratch[32];
    uint32_t n = 0;
    for (; v; v /= 10)
        scratch[n++] = char('0' + v % 10);
    // The lower bound of 1 makes zero print as "0", as the loop above yields no digit for it; the
    // upper bound is the size of scratch.
    min_digits = std::clamp<uint32_t>(min_digits, 1, 32);
    while (n < min_digits)
        scratch[n++] = '0';
    // The digits were collected from the lowest up, so they are copied out backwards.
    while (n)
        *out++ = scratch[--n];
    return out;
}

}  // namespace cl
