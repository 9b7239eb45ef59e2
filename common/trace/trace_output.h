// trace_output.h: the file side of a file trace: the trace file opened for
// one write-out or size check, and the deletes and the move of a roll-over.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

class trace_output {
public:
    trace_output() = default;
    ~trace_output() { close(); }
    trace_output(const trace_output&) = delete;
    trace_output& operator=(const trace_output&) = delete;

    // Opens with a file-layer open mode, letting other processes read.
    bool open(const std::u16string& path, uint32_t mode);
    // Opens an existing file to read its size.
    bool open_existing(const std::u16string& path);
    bool is_open() const;
    void seek_end();
    // Bytes written, 0 or less on failure.
    int64_t write(const char* data, int64_t count);
    uint64_t size();
    void close();

    static void remove(const std::u16string& path);
    // Does not replace an existing file.
    static bool rename(const std::u16string& from, const std::u16string& to);
};

}  // namespace cl
