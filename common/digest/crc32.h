// crc32.h: CRC-32 of ISO 3309, zlib and PNG (reflected polynomial 0xEDB88320).
// The caller starts the running value at 0xFFFFFFFF and complements it after
// the last update.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/digest/file_source.h"

namespace cl {

inline constexpr uint32_t crc32_start = 0xFFFFFFFFu;

void crc32_update(uint32_t& value, const void* data, size_t length);

// The CRC-32 (complemented) of a whole stream read in pieces of 4096 bytes.
uint32_t crc32_of_source(const byte_source& source);
// The CRC-32 of a whole file, read from its start.
template <class File>
uint32_t crc32_of_file(File& file)
{
    return crc32_of_source(file_source(file));
}

}  // namespace cl
