// crc32.cpp: table-driven CRC-32, the table built at compile time by the
// usual rule for the reflected polynomial.
#include "common/digest/crc32.h"

#include <algorithm>
#include <array>
#include <vector>

namespace cl {

namespace {

// Computes CRC-32 a byte at a time through a table holding, for each possible low byte, the
// outcome of its eight shift steps. crc32_update carries the running value from call to call and
// neither seeds nor complements it, so data may come in pieces; crc32_of_source does both around
// its read loop.
constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

}  // namespace

void crc32_update(uint32_t& value, const void* data, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t c = value;
    // The bytes that do not fill a group of 8 go first: a length of 9 takes 1 here and one round
    // of the unrolled loop.
    size_t head = length % 8;
    while (head--) c = (c >> 8) ^ crc_table[(c ^ *p++) & 0xFF];
    for (size_t n = length / 8; n--; p += 8) {
        c = (c >> 8) ^ crc_table[(c ^ p[0]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[1]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[2]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[3]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[4]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[5]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[6]) & 0xFF];
        c = (c >> 8) ^ crc_table[(c ^ p[7]) & 0xFF];
    }
    value = c;
}

uint32_t crc32_of_source(const byte_source& source)
{
    std::vector<uint8_t> buffer(4096);
    uint32_t c = crc32_start;
    for (;;) {
        const int64_t n = source(buffer.data(), uint32_t(buffer.size()));
        if (n <= 0) break;
        crc32_update(c, buffer.data(), size_t(std::min<int64_t>(n, int64_t(buffer.size()))));
    }
    return ~c;
}

}  // namespace cl
