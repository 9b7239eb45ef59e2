// file_stream.h: a file object with one 4096-byte buffer that serves
// reading and writing in turn, never both at once.
#pragma once

#include <cstddef>
#include <memory>

#include "common/file/file_hnd.h"

namespace cl {

class file_stream : public file_hnd {
public:
    file_stream();
    ~file_stream() override;

    bool close() override;
    bool read_line(std::string& line) override;
    // Seeking, telling and truncating write pending output first (or give
    // back unread read-ahead).
    int64_t seek(int64_t offset, int origin) override;
    int64_t tell() override;
    int64_t read(void* buffer, int64_t count) override;
    int64_t write(const void* data, int64_t count) override;
    bool truncate() override;
    // Writes pending output, or moves the file back over unread read-ahead;
    // true when nothing is left pending.
    bool flush() override;

    // Moves the unread bytes to the start and reads more behind them; true
    // when at least one byte came.
    bool fill_buffer();
    // Writes pending output only; true when the buffer is empty afterwards.
    bool flush_buffer();

    static constexpr size_t capacity = 4096;

protected:
    // The bytes [read_pos, read_end) were read ahead; [0, write_pos) wait to
    // be written, and write_limit is capacity while the buffer collects
    // output, 0 otherwise.
    std::unique_ptr<char[]> buffer;
    size_t read_pos = 0, read_end = 0;
    size_t write_pos = 0, write_limit = 0;

private:
    bool give_back_read_ahead();
};

}  // namespace cl
