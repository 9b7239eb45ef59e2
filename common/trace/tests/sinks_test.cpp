// sinks_test.cpp: the line-collecting sinks (line cutting, CR LF, prefix),
// the debugger-output sink, the string and counting sinks and the console
// sinks over a recording console port.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/trace/console_trace.h"
#include "common/trace/lined_trace.h"
#include "common/trace/string_trace.h"
#include "platform/nt/debug.h"

namespace {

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
    const std::string x254(254, 'x');
    struct row {
        const char* name;
        std::vector<std::string> writes;
        std::vector<std::string> lines;   // emitted by the writes
        std::string after_flush;          // what a flush then emits ("" none)
    };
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
        line_catcher t;
        for (const std::string& w : r.writes)
            t.write(w, true);
        EXPECT_EQ(t.lines, r.lines) << r.name;
        t.lines.clear();
        t.flush(true);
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
    t.set_prefix("0123456789abcdefXYZ");
    t.write(std::string(300, 'y'), true);
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0], "0123456789abcdef" + std::string(254, 'y') + "\n");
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
    std::vector<print> seen;
    auto old = nt::set_debug_output_hook(
        [&](uint32_t c, uint32_t l, std::string_view t) { seen.push_back({c, l, std::string(t)}); });
    {
        cl::debug_trace t("kv: ");
        t.write_w(u"one\r\ntwo", true);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, "kv: one\n");
        EXPECT_EQ(seen[0].component, 80u);
        EXPECT_EQ(seen[0].level, 0u);
    }
    nt::set_debug_output_hook(old);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].text, "kv: two");
}

TEST(string_trace, append_to_the_callers_strings)
{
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
    c.write(std::string_view("ab\0cd", 5), true);
    c.write_w(u"\u00e4", true);   // two UTF-8 bytes
    EXPECT_EQ(c.total(), 8u);
}

struct recording_port final : cl::console_port {
    bool has_console = false;
    std::vector<std::string> calls;
    bool attached() override { return has_console; }
    void write(stream s, std::string_view text) override { calls.push_back(name(s) + ":" + std::string(text)); }
    void write_w(stream s, std::u16string_view text) override
    {
        calls.push_back(name(s) + "w:" + std::string(text.begin(), text.end()));
    }
    void message_box(std::u16string_view text, std::u16string_view caption) override
    {
        calls.push_back("box:" + std::string(caption.begin(), caption.end()) + ":" +
                        std::string(text.begin(), text.end()));
    }
    static std::string name(stream s)
    {
        return s == stream::console ? "con" : s == stream::out ? "out" : "err";
    }
};

TEST(console_trace, writes_to_the_console_or_a_message_box_or_nowhere)
{
    cl::console_trace con;
    cl::stdout_trace out;
    cl::stderr_trace err;
    auto write_all = [&] {
        for (cl::trace_base* t : std::initializer_list<cl::trace_base*>{&con, &out, &err}) {
            t->write("n", true);
            t->write_w(u"w", true);
        }
    };
    write_all();   // no port: nothing anywhere, no crash
    EXPECT_FALSE(cl::console_present());

    recording_port port;
    cl::console_port* old = cl::set_console_port(&port);
    write_all();
    EXPECT_EQ(port.calls, (std::vector<std::string>{"box:Debug message:n", "box:Debug message:w"}));
    port.calls.clear();
    port.has_console = true;
    EXPECT_TRUE(cl::console_present());
    write_all();
    EXPECT_EQ(port.calls, (std::vector<std::string>{"con:n", "conw:w", "out:n", "outw:w", "err:n", "errw:w"}));
    EXPECT_EQ(cl::set_console_port(old), &port);
}

}  // namespace
