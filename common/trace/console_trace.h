// console_trace.h: sinks to the console, standard output and standard error
// of a console program, and the port through which they reach them.
#pragma once

#include <string_view>

#include "common/trace/tracer.h"

namespace cl {

// Where the console sinks write: the programs' console writers (console
// window, redirected standard streams) and the message box, installed by the
// program's start-up. Without a port there is no console and no message box.
class console_port {
public:
    enum class stream { console, out, err };
    // True in a console program (the trace wiring adds the console sinks).
    virtual bool attached() = 0;
    // Narrow text is in the ANSI code page.
    virtual void write(stream s, std::string_view text) = 0;
    virtual void write_w(stream s, std::u16string_view text) = 0;
    // A warning box without owner.
    virtual void message_box(std::u16string_view text, std::u16string_view caption) = 0;

protected:
    ~console_port() = default;
};

// The installed port, or null; set_console_port returns the previous one.
console_port* set_console_port(console_port* port) noexcept;
console_port* current_console_port() noexcept;
// A port is installed and says the program has a console.
bool console_present();

// With a console: the console output; without: a message box "Debug message"
// per write.
class console_trace final : public trace_base {
public:
    constexpr console_trace() = default;
    void write(std::string_view text, bool may_flush) override;
    void write_w(std::u16string_view text, bool may_flush) override;
    void flush(bool) override {}
};

// With a console: one standard stream; without: nothing.
class console_stream_trace : public trace_base {
public:
    void write(std::string_view text, bool may_flush) override;
    void write_w(std::u16string_view text, bool may_flush) override;
    void flush(bool) override {}

protected:
    constexpr explicit console_stream_trace(console_port::stream s) : target(s) {}

private:
    console_port::stream target;
};

class stdout_trace final : public console_stream_trace {
public:
    constexpr stdout_trace() : console_stream_trace(console_port::stream::out) {}
};

class stderr_trace final : public console_stream_trace {
public:
    constexpr stderr_trace() : console_stream_trace(console_port::stream::err) {}
};

}  // namespace cl
