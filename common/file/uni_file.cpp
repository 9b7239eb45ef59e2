// uni_file.cpp: byte-order marks, the decoders and encoders of the six
// encodings, and line reading in them.
#include "common/file/uni_file.h"

#include <cstring>
#include <utility>

#include "common/text/convert.h"
#include "common/text/utf8.h"
#if KORVALUNE_KERNEL
#include "platform/nt/irql.h"
#endif

namespace cl {
namespace {

// Turns the bytes of a buffered file into UTF-16 units and back. Opening finds the kind from the
// mark and sets encoding and mark_length, on which the rest relies: seek and tell shift positions
// by the mark, and get_wchar and put_wchar pick the decoder or encoder. The line and string calls
// build on those two, except that ANSI lines come straight from file_stream. Units that cannot be
// passed on at once wait in unget_unit, low_surrogate or high_surrogate. Calls qualified with
// file_stream:: work on raw bytes and positions, mark included.
struct mark {
    uint8_t bytes[4];
    int32_t length;
};
// Indexed by kind, so the order must follow the constants 0 to 5. The length tells which bytes
// count: the zeros in the UTF-32 rows belong to the mark, those in the ANSI row are padding.
const mark marks[6] = {
    {{0, 0, 0, 0}, 0},                 // ANSI
    {{0xEF, 0xBB, 0xBF, 0}, 3},        // UTF-8
    {{0xFF, 0xFE, 0, 0}, 2},           // UTF-16 little-endian
    {{0xFE, 0xFF, 0, 0}, 2},           // UTF-16 big-endian
    {{0xFF, 0xFE, 0x00, 0x00}, 4},     // UTF-32 little-endian
    {{0x00, 0x00, 0xFE, 0xFF}, 4},     // UTF-32 big-endian
};

bool valid_kind(int32_t kind) { return kind >= encoding_ansi && kind <= encoding_utf32be; }

// The kind that the first bytes of a file announce.
int32_t kind_of_start(const uint8_t* b, int64_t n)
{
    if (n >= 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) return encoding_utf8;
    if (n >= 2 && b[0] == 0xFE && b[1] == 0xFF) return encoding_utf16be;
    // FF FE starts both little-endian marks, so the next two bytes decide: FF FE 41 00 is UTF-16,
    // FF FE 00 00 is UTF-32. With fewer than four bytes it is UTF-16.
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xFE)
        return n >= 4 && b[2] == 0 && b[3] == 0 ? encoding_utf32le : encoding_utf16le;
    if (n >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) return encoding_utf32be;
    return encoding_ansi;
}

bool is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

const char* encoding_name(int32_t encoding)
{
    static const char* const names[6] = {"ANSI", "UTF-8", "UTF-16 litteendian", "UTF-16 bigendian",
                                         "UTF-32 litteendian", "UTF-32 bigendian"};
    return valid_kind(encoding) ? names[encoding] : "???";
}

bool uni_file::open(std::u16string_view path, uint32_t mode, uint32_t share)
{
    return open_with_encoding(path, mode, encoding_utf16le, share);
}

bool uni_file::open_with_encoding(std::u16string_view path, uint32_t mode, int32_t kind, uint32_t share)
{
    // A handle that cannot read cannot see the mark: look at the first
    // bytes before it is opened (afterwards its share mode may keep readers
    // out).
    uint8_t start[4];
    int64_t seen = 0;
    bool may_probe = true;
#if KORVALUNE_KERNEL
    may_probe = nt::current_irql() == nt::passive_level;   // the open below fails there anyway
#endif
    if (may_probe && (mode & open_access_mask) == open_write && !(mode & open_truncate)) {
        file_hnd probe;
        if (probe.open(path, open_read, share_read_write)) seen = probe.read(start, 4);
    }
    // The append bit is replaced by one seek to the end below, because detect_encoding first has
    // to read or write the mark at the start.
    if (!file_hnd::open(path, mode & ~open_append, share)) return false;
    detect_encoding(kind);
    // detect_encoding could not read through this handle and left a file with content at ANSI; the
    // bytes seen by the probe now set the kind.
    if (seen > 0 && !readable && file_hnd::size() > 0) {
        encoding = kind_of_start(start, seen);
        mark_length = marks[encoding].length;
    }
    if (mode & open_append) seek(0, 2);
    return true;
}

bool uni_file::detect_encoding(int32_t kind)
{
    uni_flags &= uint8_t(~flag_unget);
    line_end = line_end_none;
    encoding = encoding_ansi;
    low_surrogate = high_surrogate = 0;
    mark_length = 0;
    ansi_pending.clear();
    flush();
    bool at_start = file_stream::seek(0, 0) == 0;
    uint8_t start[4];
    int64_t n = readable && at_start ? file_stream::read(start, 4) : 0;
    if (n > 0) {
        encoding = kind_of_start(start, n);
        mark_length = marks[encoding].length;
        // Up to four bytes were read to recognise the mark. Going back lets the text start right
        // after it, at byte 3 for UTF-8 or byte 0 for ANSI.
        file_stream::seek(mark_length, 0);
        return true;
    }
    // Nothing to read: a writable file that is empty takes the kind asked
    // for. A write-only file with content keeps its bytes (and counts as ANSI).
    if (!writable || !at_start || (!readable && file_hnd::size() > 0)) return true;
    if (!valid_kind(kind)) return true;
    encoding = kind;
    mark_length = marks[kind].length;
    if (mark_length) {
        file_stream::write(marks[kind].bytes, mark_length);
        flush();
    }
    return true;
}

bool uni_file::set_encoding(int32_t kind, bool no_mark)
{
    if (!valid_kind(kind)) {
        mark_length = 0;
        return false;
    }
    encoding = kind;
    mark_length = no_mark ? 0 : marks[kind].length;
    return true;
}

bool uni_file::write_bom()
{
    flush();
    if (file_stream::seek(0, 0) != 0 || !valid_kind(encoding)) return false;
    bool ok = true;
    // The mark is written over the first bytes, not inserted before them.
    if (mark_length) ok = file_stream::write(marks[encoding].bytes, mark_length) == mark_length;
    return flush() && ok;
}

bool uni_file::copy_to(uni_file& target, bool rewind)
{
    if (rewind) {
        flush();
        target.flush();
        if (file_stream::seek(0, 0) != 0 || target.file_stream::seek(0, 0) != 0) return false;
    }
    std::unique_ptr<char[]> piece(new char[capacity]);
    for (;;) {
        // A leftover error from an earlier call would otherwise look like a failed read below.
        last_error = 0;
        int64_t n = file_stream::read(piece.get(), int64_t(capacity));
        // Bytes that arrived are written before the error is looked at, so a last piece reported
        // together with the end of the file is not lost.
        if (n > 0 && target.file_stream::write(piece.get(), n) != n) return false;
        // The end of the file, or a read error: an error is no end, and
        // cutting the target there would lose the rest of the bytes.
        if (last_error != 0 && last_error != file_error_end_of_file) return false;
        if (n <= 0) break;
    }
    // The target stands after the last copied byte, so the cut drops the rest of a longer old
    // content. The kind passed to detect_encoding matters when nothing was copied: the empty
    // target then takes this file's kind and mark.
    if (rewind) {
        if (!target.file_stream::truncate()) return false;
        target.detect_encoding(encoding);
    }
    return true;
}

int64_t uni_file::seek(int64_t offset, int origin)
{
    uni_flags &= uint8_t(~flag_unget);
    // Offsets from the current position or the end need no shift. In a UTF-8 file with a mark,
    // seek(5, 0) goes to raw byte 8 and returns 8 - 3 = 5.
    if (origin == 0) offset += mark_length;
    int64_t at = file_stream::seek(offset, origin);
    return at - mark_length;
}

int64_t uni_file::tell()
{
    return file_stream::tell() - mark_length;
}

bool uni_file::get_bytes(uint8_t* bytes, int n)
{
    return file_stream::read(bytes, n) == n;
}

// A code point as one unit, or as a pair whose second half waits.
bool uni_file::code_point_unit(uint32_t cp, char16_t& unit)
{
    // A surrogate pair carries 20 bits above 10000 hex, so larger values have no UTF-16 form.
    if (cp > 0x10FFFF) cp = 0x20;
    if (cp < 0x10000) {
        unit = char16_t(cp);
        return true;
    }
    // For 1F600, F600 remains: its upper bits 3D give D83D, returned now, and its lower ten bits
    // 200 give DE00, which waits for the next get_wchar.
    cp -= 0x10000;
    unit = char16_t(0xD800 + (cp >> 10));
    low_surrogate = char16_t(0xDC00 + (cp & 0x3FF));
    return true;
}

bool uni_file::get_utf8(char16_t& unit)
{
    uint8_t lead;
    if (!get_bytes(&lead, 1)) return false;
    if (lead < 0x80) {
        unit = lead;
        return true;
    }
    int more;
    uint32_t cp;
    if ((lead & 0xE0) == 0xC0) more = 1, cp = lead & 0x1F;
    else if ((lead & 0xF0) == 0xE0) more = 2, cp = lead & 0x0F;
    else if ((lead & 0xF8) == 0xF0) more = 3, cp = lead & 0x07;
    else if ((lead & 0xFC) == 0xF8) more = 4, cp = lead & 0x03;
    else if ((lead & 0xFE) == 0xFC) more = 5, cp = lead & 0x01;
    else {
        unit = u'?';   // a continuation byte, FE or FF
        return true;
    }
    uint8_t tail[5];
    // All the bytes the lead announces are read before any is checked. So C3 41 uses up the 41
    // too, and a sequence cut off by the end of the file gives false, not a question mark.
    if (!get_bytes(tail, more)) return false;
    for (int i = 0; i < more; ++i) {
        if ((tail[i] & 0xC0) != 0x80) {
            unit = u'?';   // the bytes read stay consumed
            return true;
        }
        cp = (cp << 6) | (tail[i] & 0x3F);
    }
    // One or two further bytes give at most 4 + 12 = 16 bits, which fit one unit: E6 BC A2 gives
    // 6F22. Longer forms may need a pair or lie out of range.
    if (more <= 2) {
        unit = char16_t(cp);
        return true;
    }
    return code_point_unit(cp, unit);
}

bool uni_file::get_wchar(char16_t& unit)
{
    // The pushed-back unit must come before a waiting low half. When 1F600 follows a CR,
    // read_line_w pushes back D83D while DE00 waits; the other order would swap the halves.
    if (uni_flags & flag_unget) {
        uni_flags &= uint8_t(~flag_unget);
        unit = unget_unit;
        return true;
    }
    if (low_surrogate) {
        unit = low_surrogate;
        low_surrogate = 0;
        return true;
    }
    uint8_t b[4];
    switch (encoding) {
    case encoding_utf8: return get_utf8(unit);
    case encoding_utf16le:
        if (!get_bytes(b, 2)) return false;
        unit = char16_t(b[0] | b[1] << 8);
        return true;
    case encoding_utf16be:
        if (!get_bytes(b, 2)) return false;
        unit = char16_t(b[0] << 8 | b[1]);
        return true;
    case encoding_utf32le:
        if (!get_bytes(b, 4)) return false;
        return code_point_unit(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24,
                               unit);
    case encoding_utf32be:
        if (!get_bytes(b, 4)) return false;
        return code_point_unit(uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]),
                               unit);
    default: return file_hnd::get_wchar(unit);
    }
}

bool uni_file::put_code_point(uint32_t cp)
{
    if (encoding == encoding_utf8) {
        std::string bytes;
        append_code_point_utf8(bytes, cp);
        for (char c : bytes)
            if (file_stream::write(&c, 1) != 1) return false;
        return true;
    }
    uint8_t b[4];
    if (encoding == encoding_utf32le) {
        b[0] = uint8_t(cp), b[1] = uint8_t(cp >> 8), b[2] = uint8_t(cp >> 16), b[3] = uint8_t(cp >> 24);
    } else {
        b[0] = uint8_t(cp >> 24), b[1] = uint8_t(cp >> 16), b[2] = uint8_t(cp >> 8), b[3] = uint8_t(cp);
    }
    return file_stream::write(b, 4) == 4;
}

bool uni_file::put_wchar(char16_t unit)
{
    switch (encoding) {
    case encoding_utf16le:
    case encoding_utf16be: {
        uint8_t b[2] = {uint8_t(unit), uint8_t(unit >> 8)};
        if (encoding == encoding_utf16be) std::swap(b[0], b[1]);
        return file_stream::write(b, 2) == 2;
    }
    case encoding_utf8:
    case encoding_utf32le:
    case encoding_utf32be:
        if (is_high(unit)) {
            high_surrogate = unit;
            return true;
        }
        if (is_low(unit) && high_surrogate) {
            // For D83D and DE00 this is 10000 + (3D << 10) + 200 = 1F600 in hex. A low half with
            // no high half waiting skips this and is written as a value of its own.
            uint32_t cp = 0x10000 + ((uint32_t(high_surrogate) - 0xD800) << 10) + (uint32_t(unit) - 0xDC00);
            high_surrogate = 0;
            return put_code_point(cp);
        }
        return put_code_point(unit);
    default: return file_hnd::put_wchar(unit);
    }
}

bool uni_file::read_line_w(std::u16string& line)
{
    line.clear();
    if (encoding == encoding_ansi) {
        std::string narrow;
        bool ok = file_stream::read_line(narrow);
        line = to_wide(cp_acp, narrow);
        return ok;
    }
    for (;;) {
        char16_t u;
        // A last line without a line end still counts. With nothing collected the call fails, so a
        // file that ends in a line end gives no extra empty line.
        if (!get_wchar(u)) {
            line_end = line_end_none;
            return !line.empty();
        }
        if (u == u'\n') {
            line_end = line_end_lf;
            return true;
        }
        if (u == u'\r') {
            // Set first, so that a CR at the very end of the file keeps it. Telling CR from CR LF
            // takes one unit of look-ahead, and a unit other than LF is kept for the next read.
            line_end = line_end_cr;
            char16_t next;
            if (get_wchar(next)) {
                if (next == u'\n') {
                    line_end = line_end_crlf;
                } else {
                    unget_unit = next;
                    uni_flags |= flag_unget;
                }
            }
            return true;
        }
        if (u == 0xFEFF && line.empty() && (uni_flags & flag_drop_bom)) continue;
        line += u;
    }
}

bool uni_file::read_line(std::string& line)
{
    if (encoding == encoding_ansi) return file_stream::read_line(line);
    std::u16string wide;
    bool ok = read_line_w(wide);
    line = to_multibyte(cp_acp, wide);
    return ok;
}

bool uni_file::write_wstr(std::u16string_view text)
{
    for (char16_t u : text)
        if (!put_wchar(u)) return false;
    return true;
}

bool uni_file::write_str(std::string_view text)
{
    return write_wstr(to_wide_n(cp_acp, text.data(), uint32_t(text.size())));
}

bool uni_file::put_char(char c)
{
    std::u16string wide = to_wide_n(cp_acp, &c, 1);
    return !wide.empty() && put_wchar(wide[0]);
}

bool uni_file::get_char(char& c)
{
    if (ansi_pending.empty()) {
        char16_t u;
        if (!get_wchar(u)) return false;
        // One unit may become several bytes in the code page; they are delivered one per call
        // before another unit is read.
        ansi_pending = to_multibyte_sv(cp_acp, std::u16string_view(&u, 1));
        if (ansi_pending.size() > 8) ansi_pending.resize(8);
        if (ansi_pending.empty()) return false;
    }
    c = ansi_pending[0];
    ansi_pending.erase(0, 1);
    return true;
}

}  // namespace cl
