// file_stream.cpp: buffered reads, writes and line reads over the raw file
// object's operations.
#include "common/file/file_stream.h"

#include <cstring>

namespace cl {
namespace {
// A line read refills while fewer bytes than this are buffered.
constexpr size_t refill_below = 16;
}  // namespace

file_stream::file_stream() : buffer(new char[capacity]) {}

file_stream::~file_stream()
{
    flush();
    close_handle();
}

bool file_stream::flush_buffer()
{
    if (write_pos == 0) return true;
    int64_t n = file_hnd::write(buffer.get(), int64_t(write_pos));
    if (n == int64_t(write_pos)) {
        write_pos = write_limit = 0;
        return true;
    }
    if (n > 0) {
        std::memmove(buffer.get(), buffer.get() + n, write_pos - size_t(n));
        write_pos -= size_t(n);
    }
    return false;
}

bool file_stream::give_back_read_ahead()
{
    if (read_end > read_pos) {
        file_hnd::seek(-int64_t(read_end - read_pos), 1);
        pushed_back = false;
    }
    read_pos = read_end = 0;
    return true;
}

bool file_stream::flush()
{
    if (write_pos > 0) return flush_buffer();
    return give_back_read_ahead();
}

// Output that could not be written is lost at the close, and the close
// says so.
bool file_stream::close()
{
    bool written = flush();
    read_pos = read_end = write_pos = write_limit = 0;
    return file_hnd::close() && written;
}

// Output that could not be written stays in the buffer for a later flush,
// at the position it belongs to: moving, telling and cutting fail until
// it is written.
int64_t file_stream::seek(int64_t offset, int origin)
{
    if (!flush()) return -1;
    return file_hnd::seek(offset, origin);
}

int64_t file_stream::tell()
{
    if (!flush()) return -1;
    return file_hnd::tell();
}

bool file_stream::truncate()
{
    return flush() && file_hnd::truncate();
}

bool file_stream::fill_buffer()
{
    if (write_pos > 0) return false;   // the buffer holds output not yet written
    size_t unread = read_end - read_pos;
    if (unread && read_pos) std::memmove(buffer.get(), buffer.get() + read_pos, unread);
    read_pos = 0;
    read_end = unread;
    int64_t n = file_hnd::read(buffer.get() + unread, int64_t(capacity - unread));
    if (n <= 0) return false;
    read_end += size_t(n);
    return true;
}

int64_t file_stream::read(void* out_buffer, int64_t count)
{
    char* out = static_cast<char*>(out_buffer);
    int64_t delivered = take_pushback(out, count);
    if (count <= 0) return delivered;
    size_t ahead = read_end - read_pos;
    if (ahead >= size_t(count)) {
        std::memcpy(out, buffer.get() + read_pos, size_t(count));
        read_pos += size_t(count);
        return delivered + count;
    }
    if (!readable) return delivered ? delivered : -1;
    if (write_pos > 0 && !flush_buffer()) return delivered;
    std::memcpy(out, buffer.get() + read_pos, ahead);
    read_pos = read_end = 0;
    int64_t rest = count - int64_t(ahead);
    int64_t n = file_hnd::read(out + ahead, rest);
    if (n == rest) fill_buffer();
    return delivered + int64_t(ahead) + (n > 0 ? n : 0);
}

int64_t file_stream::write(const void* data, int64_t count)
{
    if (count <= 0) return writable ? 0 : -1;
    if (write_limit > write_pos && write_limit - write_pos >= size_t(count)) {
        std::memcpy(buffer.get() + write_pos, data, size_t(count));
        write_pos += size_t(count);
        return count;
    }
    if (!writable) return -1;
    give_back_read_ahead();   // the bytes land where the reader has got to
    if (write_limit > 0 || size_t(count) >= capacity) {
        if (!flush_buffer()) return 0;
        return file_hnd::write(data, count);
    }
    write_limit = capacity;
    std::memcpy(buffer.get(), data, size_t(count));
    write_pos = size_t(count);
    return count;
}

bool file_stream::read_line(std::string& line)
{
    line.clear();
    if (pushed_back) {
        line += pushback;
        pushed_back = false;
    }
    if (write_pos > 0 && !flush_buffer()) {
        line_end = line_end_none;
        return !line.empty();   // the unwritten output stays in the buffer
    }
    if (read_end - read_pos < refill_below) fill_buffer();
    for (;;) {
        const char* p = buffer.get();
        size_t i = read_pos;
        while (i < read_end && p[i] != '\n' && p[i] != '\r') ++i;
        line.append(p + read_pos, i - read_pos);
        read_pos = i;
        if (i == read_end) {
            if (!fill_buffer()) {
                line_end = line_end_none;
                return !line.empty();
            }
            continue;
        }
        if (p[i] == '\n') {
            ++read_pos;
            line_end = line_end_lf;
            return true;
        }
        // A CR: look at the byte after it, refilling when the CR ends the buffer.
        if (read_pos + 1 == read_end && !fill_buffer()) {
            ++read_pos;
            line_end = line_end_cr;
            return true;
        }
        p = buffer.get();
        if (read_pos + 1 < read_end && p[read_pos + 1] == '\n') {
            read_pos += 2;
            line_end = line_end_crlf;
        } else {
            ++read_pos;
            line_end = line_end_cr;
        }
        return true;
    }
}

}  // namespace cl
