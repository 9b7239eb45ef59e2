// mem_file.h: the file interface over a byte string in memory, so writers
// such as the PNG encoder can build a file image that is sent elsewhere.
#pragma once

#include <string>

#include "common/file/file_hnd.h"

namespace cl {

// Reads and writes a string owned by the creator, which must outlive the
// object; the inherited handle stays closed. Reading and writing do not
// look at the open flag.
class mem_file : public file_hnd {
public:
    explicit mem_file(std::string& target, bool open_now = true) : target(target), open_flag(open_now) {}

    int64_t size() override { return int64_t(target.size()); }
    bool close() override;
    bool open(std::u16string_view path, uint32_t mode, uint32_t share) override;
    bool is_open() const override { return open_flag; }
    // A negative position from the start or the end, or one past 64 bits,
    // fails with -1; moving before the start from the current position is
    // not checked (reads there give nothing, writes fail).
    int64_t seek(int64_t offset, int origin) override;
    int64_t tell() override { return position; }
    int64_t read(void* buffer, int64_t count) override;
    // Writing past the end grows the string, zero-filling any gap; an end
    // past what a string can hold fails with -1.
    int64_t write(const void* data, int64_t count) override;
    bool truncate() override;
    bool flush() override { return true; }

    int64_t position = 0;
    std::string& target;
    bool open_flag;
};

}  // namespace cl
