// tracer.h: trace sinks' common interface and the tracer lists that fan a
// text out to them; the three global lists (0 errors, 1 trace, 2 file only),
// their writers, and the fallback output used while a list is disabled.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cl {

// A trace sink. may_flush is true for ordinary writes; it is false for text
// from the allocation-free formatter and for final flushes at destruction,
// which must not allocate, open files or arm timers.
class trace_base {
public:
    virtual ~trace_base() = default;
    // Converts the text to UTF-8 and hands it to write.
    virtual void write_w(std::u16string_view text, bool may_flush);
    virtual void write(std::string_view text, bool may_flush) = 0;
    virtual void flush(bool may_flush) = 0;
    virtual bool is_active() { return true; }
};

// A list of sinks that it does not own. Lists are not locked: sinks are added
// and removed at start-up and on settings changes, and writers walk the array
// by index, reading its size again after every sink.
class tracer {
public:
    constexpr tracer() = default;
    // Destroying a list disables it: later writes go to the fallback output.
    ~tracer();
    tracer(const tracer&) = delete;
    tracer& operator=(const tracer&) = delete;

    bool enabled = true;
    std::vector<trace_base*> sinks;
};

// The three global lists.
extern tracer error_tracer;      // list 0: errors
extern tracer msg_tracer;        // list 1: trace
extern tracer file_only_tracer;  // list 2: file only
// List 0, 1 or 2 by number; null for any other number.
tracer* tracer_list(int n) noexcept;

// Membership. A null or disabled list answers true to add and remove and
// false to contains.
bool tracer_add(tracer* list, trace_base* sink);
bool tracer_remove(tracer* list, trace_base* sink);
bool tracer_contains(const tracer* list, const trace_base* sink);
void tracer_add_all(tracer* destination, const tracer* source);
// Disables a list and drops its sinks, as its destruction at exit does.
void tracer_disable(tracer* list) noexcept;

// Writers: every sink of the list in order, may_flush set; a disabled list
// sends the text to the fallback output, a null list drops it.
void trace_write(tracer* list, std::string_view text);
void trace_write_w(tracer* list, std::u16string_view text);
// As trace_write with may_flush clear (the allocation-free formatter's path).
void trace_write_noflush(tracer* list, std::string_view text);
void tracer_flush(tracer* list);
inline void tracer_write(tracer* list, std::string_view text) { trace_write(list, text); }
inline void tracer_write_w(tracer* list, std::u16string_view text) { trace_write_w(list, text); }

void trace_error(const std::string& text);
void trace_error_w(const std::u16string& text);
void trace_error_sz(const char* text);
void trace_msg(const std::string& text);
void trace_msg_w(const std::u16string& text);
void trace_msg_sz(const char* text);
void trace_error_flush();

// Fallback output: the debugger output and a buffer of 255 UTF-16 units that
// keeps what was written while the lists were not available. A narrow byte of
// 0x80 or more is kept as '?'. Both return the new fill.
uint32_t trace_early_a(std::string_view text);
uint32_t trace_early_w(std::u16string_view text);
// The fallback buffer's text, and emptying it (start-up replays it).
std::u16string trace_early_text();
void trace_early_clear();

// Debug print of the driver (component 80) or the debugger output of the
// programs, at a level (0 error .. 3 information).
void dbg_print(std::string_view text, uint32_t level);
void dbg_print_w(std::u16string_view text, uint32_t level);

}  // namespace cl
