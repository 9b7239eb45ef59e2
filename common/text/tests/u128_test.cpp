// u128_test.cpp: 128-bit arithmetic and the limb routines, checked against
// the compiler's own 128-bit integer.
#include "common/text/u128.h"

#include <gtest/gtest.h>

#include <random>

namespace {

using wide = unsigned __int128;

// limb[0] is the low half, the same order from_wide uses.
wide to_wide(const cl::u128& v)
{
    return (wide(v.limb[1]) << 64) | v.limb[0];
}

cl::u128 from_wide(wide v)
{
    return cl::u128(uint64_t(v), uint64_t(v >> 64));
}

constexpr uint64_t ones = ~uint64_t{0};

TEST(u128, division_by_small_values)
{
    // 2^64 is 3 * 0x5555555555555555 + 1, hence the first row. Dividing by zero is expected to
    // give quotient and remainder 0 rather than a trap.
    struct row { cl::u128 dividend; uint32_t divisor; cl::u128 quotient; uint64_t remainder; };
    const row rows[] = {
        {{0, 1}, 3, {0x5555555555555555, 0}, 1},                    // 2^64 / 3
        {{ones, ones}, 10, from_wide(~wide(0) / 10), uint64_t(~wide(0) % 10)},
        {{12345, 0}, 1, {12345, 0}, 0},
        {{7, 7}, 0, {0, 0}, 0},                                      // zero divisor
    };
    for (const row& r : rows) {
        cl::u128 q;
        EXPECT_EQ(cl::u128_div_u32(&q, r.dividend, r.divisor), r.remainder) << r.divisor;
        EXPECT_EQ(q, r.quotient) << r.divisor;
        EXPECT_EQ(cl::u128_div_u32(nullptr, r.dividend, r.divisor), r.remainder) << "remainder only";
    }
    cl::u128 q;
    // A signed divisor is sign-extended and taken as unsigned.
    EXPECT_EQ(cl::u128_div_i32(&q, cl::u128(100, 0), -1), 100u);
    // Minus one becomes 2^64 - 1, which is larger than 100, so the quotient is 0 and the whole
    // dividend is left as remainder.
    EXPECT_EQ(q, cl::u128(0, 0));
    EXPECT_EQ(cl::u128_div_i32(&q, cl::u128(100, 0), 4), 0u);
    EXPECT_EQ(q, cl::u128(25, 0));
}

TEST(u128, multiplication_drops_the_carry_out)
{
    cl::u128 d;
    cl::u128_mul_u32(d, cl::u128(0, uint64_t(1) << 63), 2);      // 2^127 * 2
    EXPECT_EQ(d, cl::u128(0, 0));
    cl::u128_mul_u32(d, cl::u128(ones, 0), 16);
    // (2^64 - 1) * 16 is 2^68 - 16: the four bits pushed out of the low limb arrive in the high
    // one as 15.
    EXPECT_EQ(d, cl::u128(ones << 4, 15));
    cl::u128_mul_u32(d, cl::u128(ones, ones), 0);
    EXPECT_EQ(d, cl::u128(0, 0));
    cl::u128_mul_i32(d, cl::u128(3, 0), 5);
    EXPECT_EQ(d, cl::u128(15, 0));
    cl::u128_mul_i32(d, cl::u128(1, 0), -1);                      // factor taken as 2^64 - 1
    EXPECT_EQ(d, cl::u128(ones, 0));
}

TEST(u128, integer_square_root)
{
    struct row { cl::u128 x; cl::u128 root; };
    const row rows[] = {
        {{ones, ones}, {ones, 0}}, {{0, 0}, {0, 0}}, {{15, 0}, {3, 0}}, {{16, 0}, {4, 0}},
        {{1, 0}, {1, 0}}, {{0, 1}, {uint64_t(1) << 32, 0}},
    };
    for (const row& r : rows) {
        // The call overwrites x with what is left after the root, so it works on a copy and r.x
        // stays intact for the message.
        cl::u128 x = r.x, root;
        EXPECT_EQ(cl::u128_isqrt(root, x), r.root) << r.x.limb[0] << " " << r.x.limb[1];
    }
    std::mt19937_64 rnd(7);
    for (int i = 0; i < 2000; ++i) {
        // The random shift spreads the values over small and large magnitudes; without it nearly
        // every one would fill both limbs.
        const wide v = (wide(rnd()) << 64 | rnd()) >> (rnd() % 128);
        cl::u128 x = from_wide(v), root;
        const wide r = to_wide(cl::u128_isqrt(root, x));
        EXPECT_LE(r * r, v);
        // For the largest root, r + 1 is 2^64 and its square wraps to 0, so the upper bound is
        // tested only below that root.
        if (r < ones) { EXPECT_GT((r + 1) * (r + 1), v); }
    }
}

TEST(u128, limb_routines_match_wide_arithmetic)
{
    std::mt19937_64 rnd(11);
    for (int i = 0; i < 2000; ++i) {
        const wide a = wide(rnd()) << 64 | rnd(), b = (wide(rnd()) << 64 | rnd()) >> (rnd() % 128);
        const cl::u128 ua = from_wide(a), ub = from_wide(b);
        uint64_t d[2];
        const uint64_t carry = cl::limbs_add(d, 2, ua.limb, 2, ub.limb, 2);
        EXPECT_EQ(to_wide(cl::u128(d[0], d[1])), a + b);
        // An unsigned sum that wrapped is smaller than either operand, which reveals the carry
        // without a wider type.
        EXPECT_EQ(carry, a + b < a ? 1u : 0u);
        EXPECT_EQ(cl::limbs_sub(d, 2, ua.limb, 2, ub.limb, 2), a < b ? 1u : 0u);
        EXPECT_EQ(to_wide(cl::u128(d[0], d[1])), a - b);
        cl::limbs_mul(d, 2, ua.limb, 2, ub.limb, 2);
        EXPECT_EQ(to_wide(cl::u128(d[0], d[1])), a * b);
        const unsigned s = unsigned(rnd() % 140);
        cl::limbs_shift_left(d, 2, ua.limb, 2, s);
        // Shifting a 128-bit integer by 128 or more is undefined in C++, so the expected zero is
        // written out for those counts.
        EXPECT_EQ(to_wide(cl::u128(d[0], d[1])), s >= 128 ? wide(0) : a << s) << s;
    }
}

TEST(u128, limb_routines_at_their_edges)
{
    // The nines would show up in a limb that a routine failed to write.
    uint64_t d[3] = {9, 9, 9};
    const uint64_t zero[1] = {0}, one[1] = {1};
    EXPECT_EQ(cl::limbs_sub(d, 2, zero, 1, one, 1), 1u);         // 0 - 1: two's complement
    EXPECT_EQ(d[0], ones);
    EXPECT_EQ(d[1], ones);

    const uint64_t a[2] = {ones, ones};
    EXPECT_EQ(cl::limbs_add(d, 3, a, 2, one, 1), 0u);            // the carry gets its own limb
    EXPECT_EQ(d[0], 0u);
    EXPECT_EQ(d[1], 0u);
    EXPECT_EQ(d[2], 1u);
    EXPECT_EQ(cl::limbs_add(d, 2, a, 2, one, 1), 1u);            // no room: returned

    const uint64_t three[3] = {ones, 2, 0};                       // a leading zero limb
    cl::limbs_mul(d, 3, three, 3, one, 1);
    EXPECT_EQ(d[0], ones);
    EXPECT_EQ(d[1], 2u);
    EXPECT_EQ(d[2], 0u);
    cl::limbs_mul(d, 3, zero, 1, a, 2);                           // a zero operand
    EXPECT_EQ(d[0] | d[1] | d[2], 0u);

    // The 16-bit groups of an IPv6 address from the top, as the IP-list text takes them.
    uint64_t v[2] = {0x1111222233334444, 0x5555666677778888};
    // One limb is written but two are read: v[0] moves down 16 bits, and 0x8888, the lowest group
    // of v[1], fills its top.
    cl::bitvec_shift_copy(v, v, 1, 16);
    EXPECT_EQ(v[0], 0x8888111122223333u);
}

}  // namespace
