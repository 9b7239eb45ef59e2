// console_trace.h: sinks to the console, standard output and standard error
// of a console program (through the console writers), and the message box
// that the console sink shows in a program without a console.
#pragma once

#include <string_view>

#include "common/trace/tracer.h"

namespace cl {

// The warning box without owner that console_trace opens without a console;
// the window layer installs it. Without one the text is dropped.
using message_box_fn = void (*)(std::u16string_view text, std::u16string_view caption);
message_box_fn set_trace_message_box(message_box_fn fn) noexcept;

// With a console: the console output; without: a message box "Debug message"
// per write.
class console_trace final : public trace_base {
public:
    constexpr console_trace() = default;
    void write(std::string_view text, bool may_flush) override;
    void write_w(std::u16string_view text, bool may_flush) override;
    void flush(bool) override {}
};

// With a console: standard output; without: nothing.
class stdout_trace final : public trace_base {
public:
    constexpr stdout_trace() = default;
    void write(std::string_view text, bool may_flush) override;
    void write_w(std::u16string_view text, bool may_flush) override;
    void flush(bool) override {}
};

// With a console: standard error; without: nothing.
class stderr_trace final : public trace_base {
public:
    constexpr stderr_trace() = default;
    void write(std::string_view text, bool may_flush) override;
    void write_w(std::u16string_view text, bool may_flush) override;
    void flush(bool) override {}
};

}  // namespace cl
