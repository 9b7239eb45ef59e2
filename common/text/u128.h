// u128.h: the unsigned 128-bit value of two 64-bit limbs (low limb first) and
// the limb-array routines behind its arithmetic; all of it modulo 2^128.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cl {

struct u128 {
    uint64_t limb[2] = {0, 0};   // value = limb[0] + limb[1] * 2^64

    constexpr u128() = default;
    constexpr u128(uint64_t low, uint64_t high = 0) : limb{low, high} {}
    constexpr bool operator==(const u128&) const = default;
    constexpr bool is_zero() const { return (limb[0] | limb[1]) == 0; }
};

// Limb arrays are (pointer, count). An operand may be shorter than the
// destination; its missing limbs count as 0.

// a + b into dest (a at least as long as b); the carry that did not fit, else 0.
uint64_t limbs_add(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                   const uint64_t* b, std::size_t b_n);
// a - b into dest; limbs above the longer operand take the sign (all ones after
// a final borrow). Returns the borrow, 0 or 1.
uint64_t limbs_sub(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                   const uint64_t* b, std::size_t b_n);
// a * b truncated to dest; dest must not overlap a or b.
void limbs_mul(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
               const uint64_t* b, std::size_t b_n);
// Schoolbook core: a the longer operand, neither with leading zero limbs.
void limbs_mul_core(uint64_t* dest, std::size_t dest_n, const uint64_t* a, std::size_t a_n,
                    const uint64_t* b, std::size_t b_n);
// source << bits into dest, dropping what leaves dest, zeros below.
void limbs_shift_left(uint64_t* dest, std::size_t dest_n, const uint64_t* src, std::size_t src_n,
                      unsigned bits);
// dest[i] = (src[i] >> s) | (src[i + 1] << (64 - s)) for i < n; src holds n + 1
// limbs; dest may be src. s is taken modulo 64, and 0 copies src[0..n).
void bitvec_shift_copy(uint64_t* dest, const uint64_t* src, std::size_t n, unsigned s);

void u128_mul_u32(u128& dest, const u128& src, uint32_t factor);
void u128_mul_i32(u128& dest, const u128& src, int32_t factor);
// Remainder of src / divisor; the quotient goes to *quotient when given.
// A zero divisor gives quotient 0 and remainder 0.
uint64_t u128_div_u32(u128* quotient, const u128& src, uint32_t divisor);
uint64_t u128_div_i32(u128* quotient, const u128& src, int32_t divisor);
// floor(sqrt(src)); src is a working value and is consumed.
u128& u128_isqrt(u128& dest, u128& src);
// One 128-by-64 division; high must be below divisor so the quotient fits.
uint64_t u128_divmod_u64(uint64_t low, uint64_t high, uint64_t divisor, uint64_t& quotient);
uint64_t u128_mod_u64(uint64_t low, uint64_t high, uint64_t divisor);

}  // namespace cl
