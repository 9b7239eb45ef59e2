// crc32_test.cpp: CRC-32 values, pieces and files.
#include "common/digest/crc32.h"

#include <gtest/gtest.h>

#include <string>

#include "common/digest/tests/buffer_file.h"

namespace {

// Checks the CRC-32 functions against known values, across every split of a text, and over a file
// object read in pieces. This helper does what crc32_update leaves to its caller, the seeding and
// the final complement.
uint32_t crc_of(const std::string& s)
{
    uint32_t c = cl::crc32_start;
    cl::crc32_update(c, s.data(), s.size());
    return ~c;
}

TEST(crc32, known_values)
{
    EXPECT_EQ(crc_of(""), 0u);
    EXPECT_EQ(crc_of("123456789"), 0xCBF43926u);
    EXPECT_EQ(crc_of("The quick brown fox jumps over the lazy dog"), 0x414FA339u);
}

TEST(crc32, pieces_give_the_whole)
{
    const std::string s = "The quick brown fox jumps over the lazy dog";
    // The cuts at 0 and at the full length also cover an empty piece.
    for (size_t cut = 0; cut <= s.size(); ++cut) {
        uint32_t c = cl::crc32_start;
        cl::crc32_update(c, s.data(), cut);
        cl::crc32_update(c, s.data() + cut, s.size() - cut);
        EXPECT_EQ(~c, 0x414FA339u) << cut;
    }
}

TEST(crc32, of_a_file_reads_it_from_the_start)
{
    digest_test::buffer_file f(std::string(10000, 'k') + "123456789");
    // A position away from the start shows that the file is rewound first.
    f.position = 500;
    EXPECT_EQ(cl::crc32_of_file(f), crc_of(f.content));
    EXPECT_GT(f.reads, 2);   // in pieces of 4096 bytes
    digest_test::buffer_file empty("");
    EXPECT_EQ(cl::crc32_of_file(empty), 0u);
}

}  // namespace
