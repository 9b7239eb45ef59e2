// buffer_file.h: a file object over a string with the read, seek and write
// that the digests and the PNG writer use.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace digest_test {

struct buffer_file {
    explicit buffer_file(std::string s = {}) : content(std::move(s)) {}
    void seek(int64_t offset, int origin) { position = size_t(offset); }
    int read(void* buffer, uint32_t n)
    {
        ++reads;
        const size_t left = position < content.size() ? content.size() - position : 0;
        const size_t k = n < left ? n : left;
        std::memcpy(buffer, content.data() + position, k);
        position += k;
        return int(k);
    }
    void write(const void* bytes, uint32_t n) { content.append(static_cast<const char*>(bytes), n); }

    std::string content;
    size_t position = 0;
    int reads = 0;
};

}  // namespace digest_test
