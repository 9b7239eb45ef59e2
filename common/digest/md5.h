// md5.h: the MD5 message digest (RFC 1321), for HTTP digest authentication
// and file fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/digest/file_source.h"

namespace cl {

struct md5_context {
    uint32_t state[4];
    uint64_t bit_count;
    uint8_t block[64];
    uint8_t finished;
};

void md5_init(md5_context& ctx);
void md5_update(md5_context& ctx, const void* data, size_t length);
// The RFC 1321 step over one 64-byte block.
void md5_transform(md5_context& ctx, const uint8_t* block);
// Finishes the digest once; later calls give the same digest.
void md5_final(md5_context& ctx, uint8_t out[16]);
// init, update and final in one call.
void md5_digest(md5_context& ctx, const void* data, size_t length, uint8_t out[16]);
// The finished digest as 32 lower-case hex digits.
std::string md5_digest_hex(md5_context& ctx);

// The MD5 of a whole stream, as 32 lower-case hex digits.
std::string md5_source_hex(const byte_source& source);
template <class File>
std::string md5_file_hex(File& file)
{
    return md5_source_hex(file_source(file));
}

}  // namespace cl
