// md5.cpp: MD5 as RFC 1321 gives it.
#include "common/digest/md5.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace cl {

namespace {

// Computes MD5 over data that may arrive in pieces of any size. md5_init must come first;
// md5_update then gathers bytes in the context's block and runs md5_transform on it whenever it is
// full, and md5_final pads the message and writes out the state. The one-call, hex and stream
// functions are built on these three. This table holds the left rotation of each of the 64 steps.
constexpr uint32_t shifts[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

// floor(abs(sin(i + 1)) * 2^32), the table T of RFC 1321.
constexpr uint32_t sines[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// n has to lie in 1..31, since a shift by 32 is undefined; the table's values run from 4 to 23.
inline uint32_t rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

void put_le32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

void digest_bytes(const md5_context& ctx, uint8_t out[16])
{
    for (int i = 0; i < 4; ++i) put_le32(out + 4 * i, ctx.state[i]);
}

std::string hex_of(const uint8_t d[16])
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(32);
    for (int i = 0; i < 16; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

}  // namespace

void md5_init(md5_context& ctx)
{
    ctx.state[0] = 0x67452301;
    ctx.state[1] = 0xefcdab89;
    ctx.state[2] = 0x98badcfe;
    ctx.state[3] = 0x10325476;
    ctx.bit_count = 0;
    ctx.finished = 0;
}

void md5_transform(md5_context& ctx, const uint8_t* block)
{
    uint32_t x[16];
    // The words are put together byte by byte, low byte first, so the digest does not depend on
    // the machine's byte order or on the block's alignment.
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t(block[4 * i]) | uint32_t(block[4 * i + 1]) << 8 | uint32_t(block[4 * i + 2]) << 16 |
               uint32_t(block[4 * i + 3]) << 24;
    uint32_t a = ctx.state[0], b = ctx.state[1], c = ctx.state[2], d = ctx.state[3];
    for (uint32_t i = 0; i < 64; ++i) {
        uint32_t f, g;
        // Each group of 16 steps has its own mixing function and takes all sixteen words in its
        // own order: steps 16, 17 and 18 give g = 1, 6 and 11.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotl(a + f + sines[i] + x[g], shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // Adding to the old state, not replacing it, chains this block to the ones before it.
    ctx.state[0] += a;
    ctx.state[1] += b;
    ctx.state[2] += c;
    ctx.state[3] += d;
}

void md5_update(md5_context& ctx, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    // The fill of the block follows from the bit count, so it has to be worked out before the
    // count grows.
    size_t used = size_t(ctx.bit_count / 8 % 64);
    ctx.bit_count += uint64_t(length) * 8;
    while (length != 0) {
        const size_t n = std::min(length, 64 - used);
        std::memcpy(ctx.block + used, p, n);
        used += n;
        p += n;
        length -= n;
        // A full block is used up at once, so between calls at most 63 bytes are waiting.
        if (used == 64) {
            md5_transform(ctx, ctx.block);
            used = 0;
        }
    }
}

void md5_final(md5_context& ctx, uint8_t out[16])
{
    // Padding goes through md5_update and changes the state, so a second run would give another
    // digest; the flag lets later calls just write out the state.
    if (!ctx.finished) {
        uint8_t count[8];
        // The message length is saved before the padding, because md5_update counts the padding
        // bytes as well.
        for (int i = 0; i < 8; ++i) count[i] = uint8_t(ctx.bit_count >> (8 * i));
        const size_t used = size_t(ctx.bit_count / 8 % 64);
        // Padding ends 8 bytes short of a block boundary to leave room for the length. With 3
        // bytes used it is 53 (3 + 53 + 8 = 64); with 60 used it is also 60, running into a second
        // block (128).
        const size_t pad = used < 56 ? 56 - used : 120 - used;
        uint8_t padding[64] = {0x80};
        md5_update(ctx, padding, pad);
        md5_update(ctx, count, 8);
        ctx.finished = 1;
    }
    digest_bytes(ctx, out);
}

void md5_digest(md5_context& ctx, const void* data, size_t length, uint8_t out[16])
{
    md5_init(ctx);
    md5_update(ctx, data, length);
    md5_final(ctx, out);
}

std::string md5_digest_hex(md5_context& ctx)
{
    uint8_t d[16];
    md5_final(ctx, d);
    return hex_of(d);
}

std::string md5_source_hex(const byte_source& source)
{
    std::vector<uint8_t> buffer(4096);
    md5_context ctx;
    md5_init(ctx);
    for (;;) {
        const int64_t n = source(buffer.data(), uint32_t(buffer.size()));
        if (n <= 0) break;
        // The count is capped at the buffer's size, so a source that answers more than it was
        // asked for cannot cause a read past the end.
        md5_update(ctx, buffer.data(), size_t(std::min<int64_t>(n, int64_t(buffer.size()))));
    }
    return md5_digest_hex(ctx);
}

}  // namespace cl
