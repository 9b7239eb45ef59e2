// sinks_test.cpp: the line-collecting sinks (line cutting, CR LF, prefix),
// the debugger-output sink, the string and counting sinks and the console
// sinks over a recording console port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/table/console.h"
#include "common/text/utf8.h"
#include "common/trace/console_trace.h"
#include "common/trace/lined_trace.h"
#include "common/trace/string_trace.h"
#include "platform/nt/debug.h"
#if !KORVALUNE_KERNEL
#include "platform/win32/debug/debug_output.h"
#endif

namespace {

// Exercises trace sinks by replacing the place where their output ends up: a subclass that stores
// lines, a debugger-output hook, plain strings, temporary files behind the standard descriptors
// and a message box callback. Each test feeds small writes and compares the exact text that
// arrives, so cutting, prefixes and encodings show up byte for byte. The hook, the box callback
// and the descriptors are process-wide state; they are swapped in first and put back before the
// final comparisons. Sinks with pending text are tested across their flush or destruction as well.
struct line_catcher final : cl::lined_trace {
    using cl::lined_trace::lined_trace;
    std::vector<std::string> lines;
    void output_line(std::string_view line) override
    {
        EXPECT_EQ(line.data()[line.size()], '\0');   // NUL-terminated behind the view
        lines.emplace_back(line);
    }
};

TEST(lined_trace, cuts_and_joins_lines_as_written)
{
    // Exactly fills one line: the sink emits at 254 characters and adds the line feed itself,
    // without waiting for a break.
    const std::string x254(254, 'x');
    struct row {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;   // emitted by the writes
        std::string after_flush;          // what a flush then emits ("" none)
    };
    // For example, 600 characters and a line feed come out as 254 + 254 + 92, and only the last
    // piece ends at the written break.
    const row rows[] = {
        {"300 characters", {std::string(300, 'y')}, {std::string(254, 'y') + "\n"}, std::string(46, 'y')},
        {"CR LF and LF", {"a\r\nb\n"}, {"a\n", "b\n"}, ""},
        {"no line feed waits", {"abc"}, {}, "abc"},
        {"abc CR LF", {"abc\r\n"}, {"abc\n"}, ""},
        {"254 then CR LF", {x254 + "\r\n"}, {x254 + "\n"}, ""},
        // The break is only skipped within the write that filled the line.
        {"254 then LF in a later write", {x254, "\nz\n"}, {x254 + "\n", "\n", "z\n"}, ""},
        {"line continued across writes", {"ab", "c\nd"}, {"abc\n"}, "d"},
        {"lone CR stays", {"a\rb\n"}, {"a\rb\n"}, ""},
        {"LF first", {"\n\n"}, {"\n", "\n"}, ""},
        {"empty write", {""}, {}, ""},
        {"long line cut twice", {std::string(600, 'q') + "\n"},
         {std::string(254, 'q') + "\n", std::string(254, 'q') + "\n", std::string(92, 'q') + "\n"}, ""},
    };
    for (const row& r : rows) {
        // A fresh sink for each row, so no partial line carries over into the next.
        line_catcher t;
        for (const std::string& w : r.writes)
            t.write(w, true);
        // Compared before the flush, to separate lines emitted by the writes from text still held
        // back.
        EXPECT_EQ(t.lines, r.lines) << r.name;
        t.lines.clear();
        t.flush(true);
        // An empty after_flush stands for no call of output_line at all, not for a call with an
        // empty line.
        std::vector<std::string> flushed;
        if (!r.after_flush.empty())
            flushed.push_back(r.after_flush);
        EXPECT_EQ(t.lines, flushed) << r.name;
    }
}

TEST(lined_trace, prefix_goes_in_front_of_every_line_and_keeps_16_characters)
{
    line_catcher t("pfx: ");
    t.write("a\r\nb\n", true);
    EXPECT_EQ(t.lines, (std::vector<std::string>{"pfx: a\n", "pfx: b\n"}));
    t.lines.clear();
    // 19 characters, of which the last three are dropped.
    t.set_prefix("0123456789abcdefXYZ");
    t.write(std::string(300, 'y'), true);
    ASSERT_EQ(t.lines.size(), 1u);
    // The prefix does not count towards the 254: this line has 16 + 254 characters and the line
    // feed.
    EXPECT_EQ(t.lines[0], "0123456789abcdef" + std::string(254, 'y') + "\n");
    // The 46 leftover characters were collected under the old prefix yet come out bare, so the
    // prefix is applied when a line is emitted.
    t.set_prefix("");
    t.flush(true);
    EXPECT_EQ(t.lines.back(), std::string(46, 'y'));
}

TEST(debug_trace, prints_lines_at_error_level_and_its_partial_line_at_destruction)
{
    struct print {
        uint32_t component, level;
        std::string text;
    };
    // Filled by reference from the hook, so it has to outlive the hook's installation.
    std::vector<print> seen;
#if KORVALUNE_KERNEL
    auto old = nt::set_debug_output_hook(
        [&](uint32_t c, uint32_t l, std::string_view t) { seen.push_back({c, l, std::string(t)}); });
#else
    // A program's debugger output carries no component or level.
    auto old = win::set_debug_listener([&](std::string_view t) { seen.push_back({80, 0, std::string(t)}); });
#endif
    {
        // The inner scope destroys the sink while the hook is still installed; otherwise its last
        // partial line would miss the record.
        cl::debug_trace t("kv: ");
        t.write_w(u"one\r\ntwo", true);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, "kv: one\n");
        EXPECT_EQ(seen[0].component, 80u);
        EXPECT_EQ(seen[0].level, 0u);
    }
#if KORVALUNE_KERNEL
    nt::set_debug_output_hook(old);
#else
    win::set_debug_listener(old);
#endif
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "kv: two");
}

TEST(string_trace, append_to_the_callers_strings)
{
    // Declared before the sinks that point to them, so the strings are destroyed after the sinks.
    std::string narrow;
    std::u16string wide;
    cl::string_trace s(&narrow);
    cl::wstring_trace w(&wide);
    cl::tracer list;
    cl::tracer_add(&list, &s);
    cl::tracer_add(&list, &w);
    cl::trace_write(&list, "caf\xe9 ");           // ANSI narrow text
    cl::trace_write_w(&list, u"\u00e4\u20ac\n");
    cl::tracer_flush(&list);
    EXPECT_EQ(narrow, "caf\xe9 \xc3\xa4\xe2\x82\xac\n");   // wide text arrives as UTF-8
    EXPECT_EQ(wide, u"caf\u00e9 \u00e4\u20ac\n");
}

TEST(count_data_trace, counts_bytes_up_to_a_nul_and_wide_text_as_utf8)
{
    cl::count_data_trace c;
    EXPECT_EQ(c.total(), 0u);
    c.write("abcd", true);
    // The explicit length carries the view past the NUL; only the two bytes before it count,
    // giving 4 + 2 + 2 = 8 in total.
    c.write(std::string_view("ab\0cd", 5), true);
    c.write_w(u"\u00e4", true);   // two UTF-8 bytes
    EXPECT_EQ(c.total(), 8u);
}

// Points standard output and standard error at files while it lives.
struct redirected_streams {
    struct one {
        int fd, saved;
        std::string path;
    };
    one streams[2] = {{STDOUT_FILENO, -1, {}}, {STDERR_FILENO, -1, {}}};
    redirected_streams()
    {
        // Empties the stdio buffers first, or earlier output would land in the temporary files.
        std::fflush(nullptr);
        for (one& s : streams) {
            // Set up anew for each stream, because mkstemp overwrites the X's with the name it
            // chose.
            char name[] = "/tmp/trace_consoleXXXXXX";
            int f = ::mkstemp(name);
            s.path = name;
            s.saved = ::dup(s.fd);
            ::dup2(f, s.fd);
            ::close(f);
        }
        // Runs once both descriptors are switched, so that what it captures belongs to the files.
        cl::console_capture_state();
    }
    ~redirected_streams()
    {
        // Pushes buffered text into the files before the descriptors return to the original
        // streams.
        std::fflush(nullptr);
        for (one& s : streams) {
            ::dup2(s.saved, s.fd);
            ::close(s.saved);
            ::unlink(s.path.c_str());
        }
        cl::console_capture_state();
    }
    // Returns everything written to stream i since the redirection (0 output, 1 error), not just
    // the text since the last call.
    std::string text(int i)
    {
        std::fflush(nullptr);
        std::ifstream in(streams[i].path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// Outside the test because record_box is a plain function without captures. Nothing empties it, so
// the exact comparison below counts on no other test recording boxes.
std::vector<std::string> boxes;
void record_box(std::u16string_view text, std::u16string_view caption)
{
    boxes.push_back(cl::to_utf8(caption) + ": " + cl::to_utf8(text));
}

TEST(console_trace, console_program_writes_to_its_streams_and_others_to_boxes_or_nowhere)
{
    cl::console_trace con;
    cl::stdout_trace out;
    cl::stderr_trace err;
    auto write_all = [&] {
        out.write("o\n", true);
        out.write_w(u"\u00e9", true);
        err.write_w(u"e\n", true);
        con.write("c", true);
        con.write_w(u"w", true);
    };
    cl::message_box_fn old = cl::set_trace_message_box(record_box);
    // Kept outside the block so that the comparisons run, and report failures, on the restored
    // streams.
    std::string silent_out, silent_err, console_out, console_err;
    {   // gtest's own output is lost while the streams are redirected
        redirected_streams streams;
        cl::console_set_program(false);
        write_all();
        silent_out = streams.text(0);
        silent_err = streams.text(1);
        // Same files as before: the console results match exactly only because the first round
        // left both empty.
        cl::console_set_program(true);
        write_all();
        console_out = streams.text(0);
        console_err = streams.text(1);
    }
    cl::set_trace_message_box(old);
    EXPECT_EQ(silent_out + silent_err, "");
    // Two boxes from two rounds of writes: the console round added none.
    EXPECT_EQ(boxes, (std::vector<std::string>{"Debug message: c", "Debug message: w"}));
    // Standard output redirected: UTF-8, as on a terminal; the console sink
    // writes to the console handle, which is the same file here.
    EXPECT_EQ(console_out, "o\n\xc3\xa9" "cw");
    EXPECT_EQ(console_err, "e\n");
}

}  // namespace
