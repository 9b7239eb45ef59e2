// md5_test.cpp: the RFC 1321 test suite, finishing twice, hex text and files.
#include "common/digest/md5.h"

#include <gtest/gtest.h>

#include <string>

#include "common/digest/tests/buffer_file.h"

namespace {

// Checks MD5 against published digests, then with the input cut into pieces, finished twice, and
// read from a file object. This helper finishes the context in md5_digest and again in
// md5_digest_hex, so each use of it also relies on a second finish leaving the digest alone.
std::string md5_hex(const std::string& s)
{
    cl::md5_context ctx;
    uint8_t d[16];
    cl::md5_digest(ctx, s.data(), s.size(), d);
    return cl::md5_digest_hex(ctx);
}

TEST(md5, rfc_1321_suite)
{
    // The lengths reach both padding cases: 62 bytes leave no room for the length and spill into a
    // second block, while 80 bytes fill one block and leave 16 in the next.
    const std::pair<std::string, std::string> rows[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : rows) EXPECT_EQ(md5_hex(text), digest) << text;
}

TEST(md5, pieces_and_a_second_final)
{
    const std::string s(200, 'q');
    cl::md5_context whole, parts;
    uint8_t a[16], b[16], again[16];
    cl::md5_digest(whole, s.data(), s.size(), a);
    cl::md5_init(parts);
    // Pieces of 7 do not divide 64, so the tenth one straddles a block boundary, with 1 byte
    // ending the first block and 6 starting the next. The last piece has 4 bytes.
    for (size_t i = 0; i < s.size(); i += 7) cl::md5_update(parts, s.data() + i, std::min<size_t>(7, s.size() - i));
    cl::md5_final(parts, b);
    cl::md5_final(parts, again);
    EXPECT_EQ(std::memcmp(a, b, 16), 0);
    EXPECT_EQ(std::memcmp(b, again, 16), 0);
    EXPECT_EQ(cl::md5_digest_hex(parts).size(), 32u);
}

TEST(md5, of_a_file)
{
    digest_test::buffer_file f(std::string(9000, 'z'));
    EXPECT_EQ(cl::md5_file_hex(f), md5_hex(f.content));
    digest_test::buffer_file abc("abc");
    // The position is at the end, so without the rewind this would give the digest of no data.
    abc.position = 3;
    EXPECT_EQ(cl::md5_file_hex(abc), "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
