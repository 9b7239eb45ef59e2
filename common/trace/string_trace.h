// string_trace.h: sinks that append to a caller's narrow or UTF-16 string,
// and a sink that only counts the bytes written to it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/trace/tracer.h"

namespace cl {

// Appends to a string that the caller owns and keeps alive while the sink is
// in a list; wide text arrives as UTF-8.
class string_trace final : public trace_base {
public:
    explicit string_trace(std::string* target) : target(target) {}
    void write(std::string_view text, bool may_flush) override;
    void flush(bool) override {}

private:
    std::string* target;
};

// Appends to a UTF-16 string that the caller owns; narrow text is converted
// from the ANSI code page.
class wstring_trace final : public trace_base {
public:
    explicit wstring_trace(std::u16string* target) : target(target) {}
    void write_w(std::u16string_view text, bool may_flush) override;
    void write(std::string_view text, bool may_flush) override;
    void flush(bool) override {}

private:
    std::u16string* target;
};

// Counts the bytes written to it (a narrow text up to its first NUL, a wide
// text as its UTF-8 form). While one is in a tracer list, meta dumping runs.
class count_data_trace final : public trace_base {
public:
    void write(std::string_view text, bool may_flush) override;
    void flush(bool) override {}
    uint64_t total() const { return bytes; }

private:
    uint64_t bytes = 0;
};

}  // namespace cl
