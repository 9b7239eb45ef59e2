// u128.cpp: limb-array addition, subtraction, multiplication and shifts, and
// the 128-bit multiply, divide and square root by small values.
#include "common/text/u128.h"

#include <algorithm>

namespace cl {

namespace {

using wide = unsigned __int128;

std::size_t significant(const uint64_t* a, std::size_t n)
{
    while (n > 0 && a[n - 1] == 0) --n;
    return n;
}

}  // namespace

uint64_t limbs_add(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                   const uint64_t* b, std::size_t b_n)
{
    uint64_t carry = 0;
    const std::size_t longer = std::max(a_n, b_n);   // a missing limb of either counts as 0
    std::size_t i = 0;
    for (; i < longer && i < dest_n; ++i) {
        const uint64_t x = i < a_n ? a[i] : 0;
        const uint64_t y = i < b_n ? b[i] : 0;
        const uint64_t s = x + carry;
        const uint64_t c1 = s < carry;
        const uint64_t r = s + y;
        // At most one of the two carries is set: c1 means s wrapped to 0, and then r cannot be
        // below s.
        carry = c1 + (r < s);
        dest[i] = r;
    }
    if (i < longer) return carry;            // the operands did not fit: the carry is lost above dest
    if (carry && i < dest_n) {
        dest[i++] = carry;
        carry = 0;
    }
    for (; i < dest_n; ++i) dest[i] = 0;
    return carry;
}

uint64_t limbs_sub(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                   const uint64_t* b, std::size_t b_n)
{
    uint64_t borrow = 0;
    const std::size_t longer = std::max(a_n, b_n);
    std::size_t i = 0;
    for (; i < longer && i < dest_n; ++i) {
        const uint64_t x = i < a_n ? a[i] : 0;
        const uint64_t y = i < b_n ? b[i] : 0;
        const uint64_t d = x - y;
        const uint64_t b1 = x < y;
        dest[i] = d - borrow;
        borrow = b1 | (d < borrow);
    }
    // Past dest the borrow still runs through the operands.
    for (; i < longer; ++i) {
        const uint64_t x = i < a_n ? a[i] : 0;
        const uint64_t y = i < b_n ? b[i] : 0;
        const uint64_t d = x - y;
        borrow = (x < y) | (d < borrow);
    }
    // A remaining borrow means a negative result, and filling with ones sign-extends it: 0 - 1 in
    // two limbs is all ones in both.
    for (; i < dest_n; ++i) dest[i] = borrow ? ~uint64_t{0} : 0;
    return borrow;
}

// dest is cleared first and built up row by row, so it must not overlap a or b. Product limbs
// beyond dest_n are dropped.
void limbs_mul_core(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                    const uint64_t* b, std::size_t b_n)
{
    std::fill(dest, dest + dest_n, 0);
    for (std::size_t j = 0; j < b_n && j < dest_n; ++j) {
        uint64_t carry = 0;
        std::size_t i = 0;
        for (; i < a_n && i + j < dest_n; ++i) {
            // The sum cannot overflow: its largest case, (2^64 - 1)^2 + 2 * (2^64 - 1), is exactly
            // 2^128 - 1.
            wide p = wide(a[i]) * b[j] + dest[i + j] + carry;
            dest[i + j] = uint64_t(p);
            carry = uint64_t(p >> 64);
        }
        // Assignment is enough because earlier rows ended at least one limb lower, so this limb is
        // still 0.
        if (i + j < dest_n) dest[i + j] = carry;
    }
}

void limbs_mul(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
               const uint64_t* b, std::size_t b_n)
{
    a_n = significant(a, a_n);
    b_n = significant(b, b_n);
    if (a_n == 0 || b_n == 0) {
        std::fill(dest, dest + dest_n, 0);
        return;
    }
    if (a_n < b_n) {
        std::swap(a, b);
        std::swap(a_n, b_n);
    }
    limbs_mul_core(dest, dest_n, a, a_n, b, b_n);
}

void limbs_shift_left(uint64_t* dest, std::size_t dest_n, const uint64_t* src, std::size_t src_n,
                      unsigned bits)
{
    const std::size_t whole = bits / 64;
    const unsigned rest = bits % 64;
    // From the top down, so dest may be src.
    for (std::size_t k = dest_n; k-- > 0;) {
        uint64_t v = 0;
        if (k >= whole) {
            const std::size_t i = k - whole;
            if (i < src_n) v = src[i] << rest;
            // With rest 0 this would shift by 64, which is undefined. For bits = 68, whole is 1
            // and rest is 4, so dest[2] is src[2 - 1] << 4 joined with src[0] >> 60.
            if (rest && i >= 1 && i - 1 < src_n) v |= src[i - 1] >> (64 - rest);
        }
        dest[k] = v;
    }
}

// Unless s is a multiple of 64, src[n] is read as well, so src needs n + 1 limbs. Going upward
// reads src[i + 1] before it is overwritten, so dest may be src. A shift of 64 counts as 0.
void bitvec_shift_copy(uint64_t* dest, const uint64_t* src, std::size_t n, unsigned s)
{
    s &= 63;
    for (std::size_t i = 0; i < n; ++i)
        dest[i] = s ? (src[i] >> s) | (src[i + 1] << (64 - s)) : src[i];
}

void u128_mul_u32(u128& dest, const u128& src, uint32_t factor)
{
    const uint64_t f = factor;
    const wide lo = wide(src.limb[0]) * f;
    const uint64_t hi = src.limb[1] * f + uint64_t(lo >> 64);   // carry out of the top dropped
    dest.limb[0] = uint64_t(lo);
    dest.limb[1] = hi;
}

void u128_mul_i32(u128& dest, const u128& src, int32_t factor)
{
    // Sign-extended to 64 bits and then taken as unsigned.
    const uint64_t f = uint64_t(int64_t(factor));
    const wide lo = wide(src.limb[0]) * f;
    const uint64_t hi = src.limb[1] * f + uint64_t(lo >> 64);
    dest.limb[0] = uint64_t(lo);
    dest.limb[1] = hi;
}

// The quotient is cut to 64 bits, so it is whole only while high < divisor, and divisor must not
// be 0. div_u64 keeps to both.
uint64_t u128_divmod_u64(uint64_t low, uint64_t high, uint64_t divisor, uint64_t& quotient)
{
    const wide n = (wide(high) << 64) | low;
    quotient = uint64_t(n / divisor);
    return uint64_t(n % divisor);
}

uint64_t u128_mod_u64(uint64_t low, uint64_t high, uint64_t divisor)
{
    const wide n = (wide(high) << 64) | low;
    return uint64_t(n % divisor);
}

namespace {

uint64_t div_u64(u128* quotient, const u128& src, uint64_t d)
{
    if (d == 0) {
        if (quotient) *quotient = u128{};
        return 0;
    }
    uint64_t rem = 0;
    u128 q;
    // Long division from the top limb down: each remainder is below d and heads the next step, so
    // every partial quotient fits one limb. For 2^64 / 3 the high limb leaves 1, which then heads
    // the low limb.
    for (int i = 1; i >= 0; --i) {
        if (quotient)
            rem = u128_divmod_u64(src.limb[i], rem, d, q.limb[i]);
        else
            rem = u128_mod_u64(src.limb[i], rem, d);
    }
    // Stored only after the loop, so quotient may point to src.
    if (quotient) *quotient = q;
    return rem;
}

}  // namespace

uint64_t u128_div_u32(u128* quotient, const u128& src, uint32_t divisor)
{
    return div_u64(quotient, src, divisor);
}

uint64_t u128_div_i32(u128* quotient, const u128& src, int32_t divisor)
{
    return div_u64(quotient, src, uint64_t(int64_t(divisor)));
}

// Finds the root bit by bit, trying powers of four downwards, and leaves the remainder in x, so
// the caller's value is lost. For 15, bit 4 leaves 11 with res 4, then bit 1 leaves 6 with res 3,
// and 3 * 3 + 6 is 15.
u128& u128_isqrt(u128& dest, u128& x)
{
    auto to_wide = [](const u128& v) { return (wide(v.limb[1]) << 64) | v.limb[0]; };
    wide xv = to_wide(x);
    wide res = 0;
    wide bit = wide(1) << 126;
    while (bit > xv) bit >>= 2;
    while (bit != 0) {
        if (xv >= res + bit) {
            xv -= res + bit;
            res = (res >> 1) + bit;
        } else {
            res >>= 1;
        }
        bit >>= 2;
    }
    x = u128(uint64_t(xv), uint64_t(xv >> 64));
    dest = u128(uint64_t(res), uint64_t(res >> 64));
    return dest;
}

}  // namespace cl
