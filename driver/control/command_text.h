// command_text.h: what both command dispatchers share: white space and
// command words, the split of a ";" list, the quiet rule of "@" commands and
// the reply sink list that collects one command's answer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"

// The handler contract of the command language: a handler returns true when
// the command word is not its own (the next handler is asked), false when it
// answered. "help" is answered by every handler and passed on.
inline constexpr bool passed_on = true;
inline constexpr bool answered = false;

// The answer to a command with nothing in it.
inline constexpr const char* empty_command_reply =
    "are you trying to say something?  try 'kez help' for a help screen.\n";

// The command word at the cursor: white space skipped, then everything up to
// the next white space or the end. The cursor moves behind the word.
std::u16string_view command_word(const char16_t*& cursor);

// Calls run with each command of a ";" separated list that ends at the
// first NUL (or the end of the text); empty commands (";;", a leading or a
// trailing ";") are passed too.
template <typename Run>
void for_each_command(std::u16string_view line, Run&& run)
{
    line = line.substr(0, line.find(u'\0'));
    for (;;) {
        size_t end = line.find(u';');
        run(line.substr(0, end));
        if (end == std::u16string_view::npos)
            return;
        line.remove_prefix(end + 1);
    }
}

// Removes the line feeds at the start of a reply.
void trim_leading_line_feeds(std::u16string& reply);

// The global variable tame_log: "@" commands stay out of the trace. On
// (its default) while the global settings object does not exist.
bool tame_log_on();

// One command as a dispatcher runs it. The constructor skips the leading
// white space, applies the quiet rule (a leading "@" while tame_log is on),
// removes a leading "@" in every case and builds the reply sink list: the
// reply string, and the trace file unless the command is quiet, so that the
// answer of a traced command is copied into trace.txt.
class command_scope {
public:
    command_scope(std::u16string_view command, std::u16string& reply);
    command_scope(const command_scope&) = delete;
    command_scope& operator=(const command_scope&) = delete;

    // The reply sink list that handlers write to.
    cl::tracer* out() { return &list; }
    // The command without white space and "@", NUL-terminated for cursors.
    const char16_t* text() const { return body.c_str(); }
    bool empty() const { return body.empty(); }
    // Writes a text to the trace-file sink alone (when the command has one).
    void write_trace_file(std::string_view text);

    bool quiet = false;
    // The command from its first non-blank character, "@" included: the
    // text that the trace line quotes.
    std::u16string_view traced;

private:
    std::u16string body;
    cl::wstring_trace reply_sink;
    cl::trace_base* file_sink = nullptr;
    cl::tracer list;
};

// A numeric argument: white space, then a signed decimal number that fits 32
// bits, signed or unsigned, kept as its 32-bit pattern; false when none
// stands there or it does not fit. The cursor is left after the number.
bool read_command_number(const char16_t*& cursor, int32_t& out);
