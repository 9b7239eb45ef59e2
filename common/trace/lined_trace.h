// lined_trace.h: sinks that collect text into lines of at most 254 characters
// and hand each finished line, behind a short prefix, to an output; the
// debugger-output sink is one.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/sync/mutex_auto.h"
#include "common/trace/tracer.h"

namespace cl {

class lined_trace : public trace_base {
public:
    static constexpr uint32_t prefix_capacity = 16;
    static constexpr uint32_t line_capacity = 254;   // text characters of one line

    // Only the first 16 characters of the prefix are kept.
    explicit lined_trace(std::string_view prefix = {});
    lined_trace(const lined_trace&) = delete;
    lined_trace& operator=(const lined_trace&) = delete;

    void set_prefix(std::string_view prefix);
    // Text without a line feed waits for more text or a flush; a line that
    // reaches 254 characters is cut there. may_flush is not needed.
    void write(std::string_view text, bool may_flush) override;
    // Emits a waiting partial line (prefix and text, no line feed added).
    void flush(bool may_flush) override;

protected:
    // Receives prefix and line as one text, NUL-terminated behind the view,
    // normally ending in a line feed. Called with the sink's lock held.
    virtual void output_line(std::string_view line) = 0;

private:
    void emit(uint32_t count);

    // The prefix sits right-aligned in front of the line buffer so that the
    // two go out as one text without a copy.
    char area[prefix_capacity + line_capacity + 2] = {};   // + line feed + NUL
    char* const line = area + prefix_capacity;
    char* start = line;   // first prefix character
    uint32_t pos = 0;     // characters in the line buffer
    lock_type lock{};
};

// Lines to the debugger output (the driver's debug print, component 80, error
// level; the programs' debugger output).
class debug_trace final : public lined_trace {
public:
    explicit debug_trace(std::string_view prefix = {}) : lined_trace(prefix) {}
    // Emits a waiting partial line first.
    ~debug_trace() override;

protected:
    void output_line(std::string_view line) override;
};

}  // namespace cl
