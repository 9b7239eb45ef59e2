// mem_file.cpp: the file operations over a string in memory.
#include "common/file/mem_file.h"

#include <algorithm>
#include <cstring>

namespace cl {

bool mem_file::close()
{
    open_flag = false;
    return true;
}

bool mem_file::open(std::u16string_view, uint32_t, uint32_t)
{
    position = 0;
    open_flag = true;
    return true;
}

// A move whose target does not fit in 64 bits fails and leaves the
// position alone.
int64_t mem_file::seek(int64_t offset, int origin)
{
    pushed_back = false;
    int64_t length = int64_t(target.size());
    int64_t to = 0;
    switch (origin) {
    case 0:
        if (offset < 0) return -1;
        position = offset;
        break;
    case 1:
        if (__builtin_add_overflow(position, offset, &to)) return -1;
        position = to;
        break;
    case 2:
        if (__builtin_add_overflow(length, offset, &to) || to < 0) return -1;
        position = to;
        break;
    default: break;
    }
    return position;
}

// The byte that the line reader read ahead after a lone CR comes first.
int64_t mem_file::read(void* buffer, int64_t count)
{
    char* out = static_cast<char*>(buffer);
    int64_t delivered = take_pushback(out, count);
    int64_t length = int64_t(target.size());
    // A position moved before the start or past the end reads nothing
    // rather than outside the string.
    int64_t n = position < 0 || position >= length ? 0 : std::max<int64_t>(0, std::min(count, length - position));
    if (n > 0) std::memcpy(out, target.data() + position, size_t(n));
    position += n;
    return delivered + n;
}

int64_t mem_file::write(const void* data, int64_t count)
{
    if (position < 0) return -1;   // a relative seek went before the start
    if (count <= 0) return 0;
    int64_t end = 0;
    if (__builtin_add_overflow(position, count, &end) || uint64_t(end) > target.max_size()) return -1;
    if (end > int64_t(target.size())) target.resize(size_t(end), '\0');
    std::memcpy(target.data() + position, data, size_t(count));
    position += count;
    return count;
}

bool mem_file::truncate()
{
    target.resize(size_t(std::max<int64_t>(0, position)));
    return true;
}

}  // namespace cl
