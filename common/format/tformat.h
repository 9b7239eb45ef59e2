// tformat.h: formatters whose text goes to a tracer list: basic_tformat
// writes the whole text in one call at its end; t1format passes it on 31
// characters at a time and allocates nothing.
#pragma once

#include <cstdint>
#include <string>

#include "common/format/format_base.h"
#include "common/trace/tracer.h"

namespace cl {

// Collects the text of one or more format texts (set_format) and writes it
// to the list with one trace_write when destroyed, so that a text of several
// lines reaches the sinks as one piece. A null list drops it.
class basic_tformat final : public format_base<char> {
public:
    explicit basic_tformat(tracer* target) : format_base<char>(nullptr), list(target) {}
    basic_tformat(tracer* target, const char* text) : format_base<char>(text), list(target) { start(); }
    ~basic_tformat();

protected:
    void put_chars(char c, uint32_t n) override { own.append(n, c); }
    void put_text(const char* p, size_t n) override { own.append(p, n); }

private:
    std::string own;
    tracer* list;
};

// Stages the text in a buffer on the stack and hands every 31 characters to
// the list's sinks with may_flush clear (trace_write_noflush), the rest when
// destroyed. For text that must not allocate: the allocator's own messages.
class t1format final : public format_base<char> {
public:
    t1format(tracer* target, const char* text) : format_base<char>(text), list(target) { start(); }
    ~t1format();

protected:
    void put_chars(char c, uint32_t n) override;
    void put_text(const char* p, size_t n) override;

private:
    static constexpr uint32_t stage_size = 31;

    void pass_on();

    tracer* list;
    uint32_t staged = 0;
    char stage[stage_size + 1];
};

// One formatted text written to a list in one piece.
template <typename... A>
void trace_format(tracer* list, const char* text, const A&... args)
{
    basic_tformat(list, text).add(args...);
}

}  // namespace cl
