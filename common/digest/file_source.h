// file_source.h: how the digests read a file and the PNG writer writes one:
// through the file object's own read, seek and write, whatever its type
// (the library's file handle, a memory file, a test's buffer).
#pragma once

#include <cstdint>
#include <functional>

namespace cl {

// Reads up to n bytes; answers the count, 0 or less at the end.
using byte_source = std::function<int64_t(void* buffer, uint32_t n)>;
// Writes n bytes.
using byte_sink = std::function<void(const void* bytes, uint32_t n)>;

// A source over a file object: moved to its start (seek(0, 0): offset 0
// from the beginning), then read with read(buffer, n).
template <class File>
byte_source file_source(File& file)
{
    file.seek(0, 0);
    return [&file](void* buffer, uint32_t n) -> int64_t { return int64_t(file.read(buffer, n)); };
}

// A sink over a file object's write(bytes, n).
template <class File>
byte_sink file_sink(File& file)
{
    return [&file](const void* bytes, uint32_t n) { file.write(bytes, n); };
}

}  // namespace cl
