// file_hnd.cpp: the unbuffered file object, its line reader and ANSI
// character operations, temporary files and their names.
#include "common/file/file_hnd.h"

#include <atomic>
#include <mutex>

#include "common/sync/mutex_auto.h"
#include "common/text/convert.h"
#include "common/text/int_text.h"

namespace cl {

// Passes reads and writes straight to the system primitives and holds at most one pushed-back byte
// between calls. Line, character and wide-text operations go through the virtual read and write,
// so a buffering class such as file_stream changes them by overriding those. A file must first
// come in through open or attach, which also set the access flags. Temporary files draw their
// names from one locked generator. The destructor uses close_handle, as a derived part is already
// gone by then.
file_hnd::~file_hnd()
{
    close_handle();
}

bool file_hnd::close_handle()
{
    if (!is_open()) return true;
    bool ok = close_file_handle(handle);
    // Reset even when the close failed, so that the same handle value is not closed twice.
    handle = closed_file_handle;
    return ok;
}

int64_t file_hnd::size()
{
    if constexpr (kernel_build) {
        // Through the virtual position operations, so a buffered file counts
        // what it has written.
        int64_t at = tell();
        int64_t end = seek(0, 2);
        seek(at, 0);
        return end;
    } else {
        return is_open() ? file_handle_size(handle) : -1;
    }
}

bool file_hnd::close()
{
    return close_handle();
}

bool file_hnd::open(std::u16string_view path, uint32_t mode, uint32_t share)
{
    // Virtual, so a buffering class can write its output to the old file before the handle is
    // replaced.
    close();
    if (!(mode & (open_text | open_binary))) mode |= open_binary;
    if (!(mode & (open_random | open_sequential))) mode |= open_sequential;
    handle = open_file_handle(path, mode, share, last_error);
    // The two low bits are a value and not flags: reading is 0, so it can only be found by
    // comparing. The value 3 allows neither.
    uint32_t access = mode & open_access_mask;
    readable = access == open_read || access == open_read_write;
    writable = access == open_write || access == open_read_write;
    pushed_back = false;
    if (is_open() && (mode & open_append)) seek(0, 2);
    return is_open();
}

int64_t file_hnd::seek(int64_t offset, int origin)
{
    // The byte belongs to the old position and would otherwise come out first after the move.
    pushed_back = false;
    return seek_file(handle, offset, origin);
}

int64_t file_hnd::tell()
{
    // Calls the primitive and not seek(), which would drop the pushed-back byte.
    return seek_file(handle, 0, 1);
}

int64_t file_hnd::read(void* buffer, int64_t count)
{
    if (!readable) return -1;
    char* out = static_cast<char*>(buffer);
    int64_t delivered = take_pushback(out, count);
    int64_t n = read_file_handle(handle, out, count, last_error);
    if (n >= 0) return n + delivered;
    // A byte already handed out must be reported, so the error is cleared and the call succeeds
    // with 1.
    if (delivered) {
        last_error = 0;
        return delivered;
    }
    return n;
}

int64_t file_hnd::take_pushback(char*& out, int64_t& count)
{
    // With no room in the caller's buffer the byte stays for a later read.
    if (!pushed_back || count <= 0) return 0;
    *out++ = pushback;
    pushed_back = false;
    --count;
    return 1;
}

int64_t file_hnd::write(const void* data, int64_t count)
{
    if (!writable) return -1;
    return write_file_handle(handle, data, count, last_error);
}

bool file_hnd::truncate()
{
    return truncate_file_handle(handle);
}

bool file_hnd::read_line(std::string& line)
{
    line.clear();
    for (;;) {
        char c;
        if (read(&c, 1) != 1) {
            line_end = line_end_none;
            return !line.empty();
        }
        if (c == '\n') {
            line_end = line_end_lf;
            return true;
        }
        if (c == '\r') {
            line_end = line_end_cr;
            // Reading into pushback is possible because the read of c has already used up any
            // earlier one. In "a\rb" the b is kept for the next line.
            if (read(&pushback, 1) == 1) {
                if (pushback == '\n') line_end = line_end_crlf;
                else pushed_back = true;   // starts the next line
            }
            return true;
        }
        line += c;
    }
}

bool file_hnd::read_line_w(std::u16string& line)
{
    std::string narrow;
    bool ok = read_line(narrow);
    // Decoding the whole line at once keeps multi-byte characters together.
    line = to_wide(cp_acp, narrow);
    return ok;
}

bool file_hnd::write_str(std::string_view text)
{
    return write(text.data(), int64_t(text.size())) == int64_t(text.size());
}

bool file_hnd::write_wstr(std::u16string_view text)
{
    return write_str(to_multibyte_sv(cp_acp, text));
}

bool file_hnd::put_char(char c)
{
    return write(&c, 1) == 1;
}

bool file_hnd::get_char(char& c)
{
    return read(&c, 1) == 1;
}

bool file_hnd::put_wchar(char16_t unit)
{
    std::string bytes = to_multibyte_sv(cp_acp, std::u16string_view(&unit, 1));
    if (bytes.size() > 8) bytes.resize(8);
    return write(bytes.data(), int64_t(bytes.size())) == int64_t(bytes.size());
}

bool file_hnd::get_wchar(char16_t& unit)
{
    char bytes[7];
    int64_t n = read(bytes, sizeof bytes);
    if (n <= 0) return false;
    std::u16string wide = to_wide_n(cp_acp, bytes, uint32_t(n));
    if (wide.empty()) return false;
    unit = wide[0];
    // The character's length is known only after decoding, so it is encoded again to measure it.
    // If 7 bytes were read and it takes 1, the position goes back by 6.
    int64_t used = int64_t(to_multibyte_sv(cp_acp, std::u16string_view(&unit, 1)).size());
    if (used != n) seek(used - n, 1);   // just after the character
    return true;
}

bool file_hnd::create_temp(std::u16string_view prefix, uint32_t mode, std::u16string* name)
{
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::u16string candidate = make_temp_name(prefix);
        if (open(candidate, mode | open_temporary, share_none)) {
            if (name) *name = std::move(candidate);
            return true;
        }
        // Only a name already in use is worth another attempt.
        if (last_error != file_error_exists) return false;
    }
    return false;
}

namespace {
// The generator pair; a repeated name only costs another attempt, but the
// two words move together under one lock.
struct temp_generator {
    lock_type lock{};
    uint32_t g1 = 0;
    uint32_t g2 = 0;
};
temp_generator& generator()
{
    static temp_generator g;
    return g;
}
}  // namespace

bool file_hnd::attach(file_handle_t h, uint32_t mode)
{
    close();
    handle = h;
    readable = (mode & open_access_mask) == open_read || (mode & open_access_mask) == open_read_write;
    writable = (mode & open_access_mask) == open_write || (mode & open_access_mask) == open_read_write;
    pushed_back = false;
    return is_open();
}

uint64_t temp_name_number()
{
    temp_generator& g = generator();
    mutex_auto guard(&g.lock);
    // Both words stay below their moduli, so the products fit in 32 bits; the largest here is
    // about 2.92 billion.
    g.g1 = (g.g1 * 4096 + 150889) % 714025;
    g.g2 = (g.g2 * 741 + 66037) % 312500;
    // Multiplying by the range of g2 gives each pair its own number. The product needs 64 bits.
    return uint64_t(g.g1) * 312500 + g.g2;
}

void seed_temp_names(uint64_t seed)
{
    temp_generator& g = generator();
    mutex_auto guard(&g.lock);
    // Reduces any seed to the ranges the generator keeps: 714026 gives 1 and 1.
    g.g1 = uint32_t(seed % 714025);
    g.g2 = uint32_t(seed / 714025) % 312500;
}

std::u16string make_temp_name(std::u16string_view prefix)
{
    // Whether the name is free shows only when create_temp opens it.
    return std::u16string(prefix) + to_base36_w(temp_name_number()) + u".tmp";
}

}  // namespace cl
