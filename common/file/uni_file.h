// uni_file.h: a buffered text file whose encoding is told by its byte-order
// mark: ANSI, UTF-8, UTF-16 and UTF-32 in both byte orders. It reads and
// writes UTF-16 units and lines whatever the encoding on disk.
#pragma once

#include <cstdint>
#include <string>

#include "common/file/file_stream.h"

namespace cl {

// Encoding kinds.
inline constexpr int32_t encoding_ansi = 0;
inline constexpr int32_t encoding_utf8 = 1;
inline constexpr int32_t encoding_utf16le = 2;
inline constexpr int32_t encoding_utf16be = 3;
inline constexpr int32_t encoding_utf32le = 4;
inline constexpr int32_t encoding_utf32be = 5;

// "ANSI", "UTF-8", "UTF-16 litteendian", "UTF-16 bigendian",
// "UTF-32 litteendian", "UTF-32 bigendian"; "???" for any other value.
const char* encoding_name(int32_t encoding);

class uni_file : public file_stream {
public:
    // Opens and detects the encoding; a new or empty file opened for writing
    // gets the UTF-16 little-endian mark. A file opened for writing only
    // keeps the encoding its mark tells (its first bytes are read through a
    // second, read-only open). False only when the open failed.
    bool open(std::u16string_view path, uint32_t mode, uint32_t share) override;
    // The same with the caller's kind for a new or empty file.
    bool open_with_encoding(std::u16string_view path, uint32_t mode, int32_t kind, uint32_t share);
    // Reads the mark at the start and leaves the position after it. A file
    // that cannot be read or is empty takes `kind` (ANSI above 5) and, when
    // writable, gets its mark written. A broken mark reads as ANSI.
    bool detect_encoding(int32_t kind);
    // Sets the kind and its mark length (0 with no_mark) without touching the
    // file; a kind above 5 sets the length 0, keeps the kind and fails.
    bool set_encoding(int32_t kind, bool no_mark);
    // Writes the kind's mark at the start of the file.
    bool write_bom();
    // Copies this file's bytes into another open file; with rewind both start
    // at their first byte, the target is cut after the copy and takes this
    // file's encoding. A read error fails the copy before the target is cut.
    bool copy_to(uni_file& target, bool rewind);
    // The same the other way: another file's bytes into this one.
    bool copy_from(uni_file& source, bool rewind) { return source.copy_to(*this, rewind); }

    // Positions count from the first byte after the mark.
    int64_t seek(int64_t offset, int origin) override;
    int64_t tell() override;
    bool read_line_w(std::u16string& line) override;
    bool read_line(std::string& line) override;
    bool write_wstr(std::u16string_view text) override;
    bool write_str(std::string_view text) override;
    bool put_char(char c) override;
    bool get_char(char& c) override;
    // One UTF-16 unit in or out in the file's encoding; false at the end of
    // the file (or within a unit) and on a failed write. Invalid UTF-8 reads
    // as '?' per sequence, UTF-32 values past U+10FFFF as a blank.
    bool get_wchar(char16_t& unit) override;
    bool put_wchar(char16_t unit) override;

    char16_t low_surrogate = 0;    // the second half of a pair whose first was read
    char16_t high_surrogate = 0;   // a first half held back by a UTF-8 or UTF-32 write
    int32_t mark_length = 0;
    std::string ansi_pending;      // bytes of a converted unit not yet delivered
    char16_t unget_unit = 0;
    uint8_t uni_flags = flag_drop_bom;
    int32_t encoding = encoding_ansi;

    static constexpr uint8_t flag_unget = 0x01;      // unget_unit holds a unit
    static constexpr uint8_t flag_drop_bom = 0x02;   // U+FEFF at a line's start is dropped

private:
    bool get_bytes(uint8_t* bytes, int n);
    bool get_utf8(char16_t& unit);
    bool code_point_unit(uint32_t cp, char16_t& unit);
    bool put_code_point(uint32_t cp);
};

}  // namespace cl
