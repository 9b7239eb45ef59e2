// file_hnd.h: the library's file object: an owner of one file handle with a
// virtual interface of byte, line and character operations, the creation of
// uniquely named temporary files, and the temporary-name generator.
#pragma once

#include <cstdint>
#include <string>

#include "common/file/file_os.h"

namespace cl {

// Kinds of line ending that ended the last line read.
inline constexpr uint8_t line_end_none = 0;   // end of file
inline constexpr uint8_t line_end_lf = 1;
inline constexpr uint8_t line_end_cr = 2;
inline constexpr uint8_t line_end_crlf = 3;

// A file handle without buffering. Narrow text is written unchanged; wide
// text goes through the ANSI code page. Objects belong to one thread at a
// time and usually live for one operation.
class file_hnd {
public:
    file_hnd() = default;
    file_hnd(const file_hnd&) = delete;
    file_hnd& operator=(const file_hnd&) = delete;

    // The virtual operations, in the order of the library's table.
    virtual int64_t size();
    virtual bool close();
    virtual bool read_line_w(std::u16string& line);
    virtual bool read_line(std::string& line);
    // Closes a previous file first. Adds open_binary when neither text nor
    // binary is given and open_sequential when neither random nor sequential
    // is; with open_append moves to the end (through the virtual seek).
    virtual bool open(std::u16string_view path, uint32_t mode, uint32_t share);
    virtual ~file_hnd();
    virtual bool is_open() const { return handle != closed_file_handle; }
    // Origin 0 start, 1 current, 2 end; the new position or -1. Drops a
    // pushed-back byte.
    virtual int64_t seek(int64_t offset, int origin);
    virtual int64_t tell();
    virtual int64_t read(void* buffer, int64_t count);
    virtual int64_t write(const void* data, int64_t count);
    virtual bool truncate();
    virtual bool flush() { return true; }
    virtual bool write_wstr(std::u16string_view text);
    virtual bool write_str(std::string_view text);
    virtual bool put_wchar(char16_t unit);
    virtual bool put_char(char c);
    virtual bool get_wchar(char16_t& unit);
    virtual bool get_char(char& c);

    // The last open failed because the file, or a folder of its path, does
    // not exist / because another handle holds it.
    bool not_found() const { return !is_open() && last_error == file_error_not_found; }
    bool sharing_violation() const { return !is_open() && last_error == file_error_sharing; }

    // Creates and leaves open a new file named by make_temp_name(prefix),
    // opened with mode | open_temporary and share_none, so that it goes when
    // it is closed; tries up to 10000 names while they exist. The name goes
    // to *name when given.
    bool create_temp(std::u16string_view prefix, uint32_t mode, std::u16string* name = nullptr);
    // Takes over an open handle, closing what it held: the mode's two low
    // bits say reading (0), writing (1), both (2) or neither (3). True when
    // the handle is not the closed one.
    bool attach(file_handle_t h, uint32_t mode);
    // Lets go of the handle without closing it: its owner keeps it.
    void detach() { handle = closed_file_handle; }

    file_handle_t handle = closed_file_handle;
    // The error of the last failed open, read or write, 0 after a successful
    // open: an NT status in the driver, a Win32 error in the programs;
    // file_error_bad_mode for a mode or share value refused outright.
    uint32_t last_error = 0;
    uint8_t line_end = line_end_none;
    bool readable = false;
    bool writable = false;
    bool pushed_back = false;
    char pushback = 0;

protected:
    // Closes the handle without virtual dispatch (destructors use it).
    bool close_handle();
    // Delivers a pushed-back byte first: moves out on and count down; 1 when
    // it did.
    int64_t take_pushback(char*& out, int64_t& count);
};

// A candidate temporary file name: prefix, the next number of the
// process-wide generator pair in base 36, ".tmp".
std::u16string make_temp_name(std::u16string_view prefix);
// The next number of the pair, below 223132812500 (other unique names and
// the directory-writability test draw from it too).
uint64_t temp_name_number();
// Seeds the pair once at start from a value that differs between machines.
void seed_temp_names(uint64_t seed);

}  // namespace cl
