// rfc822_test.cpp: header blocks fed in pieces, values and their lexer, body
// framings, the body bound and the parameter scanner.
#include "common/msg/rfc822.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

// Exercises the message parser by feeding it text and checking what it reports. Most tests push
// one or more pieces through feed, whose return value is the number of bytes taken, then read
// headers by index or name and the body through the body helper. Together they pin down where a
// message ends: bytes past its end stay with the caller, so the consumed counts matter as much as
// the body text. The last groups call the number and parameter helpers directly, without a
// message.
size_t feed(cl::rfc822_msg& m, const std::string& s, cl::rfc822_msg::body_hook* hook = nullptr)
{
    // The length comes from the string object, so a piece may end anywhere, even inside a header
    // name or a line ending.
    return m.feed(reinterpret_cast<const uint8_t*>(s.data()), s.size(), hook);
}

std::string body(cl::rfc822_msg& m) { return std::string(reinterpret_cast<char*>(m.data()), m.size()); }

TEST(rfc822_msg, folded_value_and_status_line)
{
    cl::rfc822_msg m;
    feed(m, "HTTP/1.1 200 OK\r\nHost: example\r\n  more\r\nContent-Length: 0\r\n\r\n");
    // A line without a colon still takes a slot: its whole text becomes the name and its value is
    // empty, so Host is header 1.
    EXPECT_EQ(m.header_name_at(0, true), "HTTP/1.1 200 OK");
    EXPECT_EQ(m.header_value(0, false), "");
    // header_value keeps the blank after the colon while get_header drops it. The fold, a line end
    // with two blanks, shrinks to a single blank.
    EXPECT_EQ(m.header_value(1, false), " example more");
    EXPECT_EQ(m.get_header("host"), "example more");
    // The name looked up is trimmed and compared without regard to case.
    EXPECT_EQ(m.find_header(" HOST "), 1);
    EXPECT_EQ(m.find_header("missing"), -1);
    EXPECT_EQ(m.get_header("missing"), "");
    EXPECT_TRUE(m.headers_done());
    EXPECT_TRUE(m.body_done());   // Content-Length 0
}

TEST(rfc822_msg, structured_values_collapse_blanks_outside_quotes)
{
    cl::rfc822_msg m;
    // Three treatments sit side by side: Content-Type and Message-ID go through the lexer, while
    // the unknown X-Plain does not. Only the quoted string keeps its double blank; the comment and
    // the bracketed literal lose theirs. The escaped bracket does not end the literal, and its
    // backslash stays in the value.
    feed(m, "Content-Type: text/plain;  name=\"a  b\"  (c  d)\r\nX-Plain: a  b\r\nMessage-ID: <a b>[x  \\] y]\r\n\r\n");
    EXPECT_EQ(m.header_value(0, false), " text/plain; name=\"a  b\" (c d)");   // a comment is no quoted string
    EXPECT_EQ(m.header_value(1, false), " a  b");   // unstructured: kept
    EXPECT_EQ(m.header_value(2, false), " <a b>[x \\] y]");
}

TEST(rfc822_msg, headers_split_over_feeds)
{
    cl::rfc822_msg m;
    feed(m, "GET / HTTP/1.1\r\nHost: exa");
    feed(m, "mple\r\nX-Fold: one\r\n");
    EXPECT_EQ(m.get_header("host"), "example");
    EXPECT_EQ(m.get_header("x-fold"), "one");   // readable after each feed
    EXPECT_FALSE(m.headers_done());             // no empty line yet
    // The leading blank makes this a continuation of X-Fold, although that header was already
    // readable as "one" after the previous feed. A finished line can therefore still grow until
    // the next line starts.
    feed(m, " two\r\nAccept: */*\r\n");
    feed(m, "\r\n");
    EXPECT_TRUE(m.headers_done());
    EXPECT_EQ(m.get_header("x-fold"), "one two");
    EXPECT_EQ(m.get_header("accept"), "*/*");
    // The request line counts too: GET, Host, X-Fold and Accept.
    EXPECT_EQ(m.header_count(), 4u);
}

// Tells the parser that no body follows whatever the headers say, as in the answer to an HTTP HEAD
// request, where Content-Length describes a body that is not sent.
struct no_body_hook final : cl::rfc822_msg::body_hook {
    bool no_body() override { return true; }
};

TEST(rfc822_msg, bodies_by_framing)
{
    struct row {
        std::string what, message;
        size_t consumed;
        std::string body;
        bool complete;
    };
    // Each consumed count is the header block plus the framed body. For "length" that is 21 bytes
    // of headers and 5 of body, 26, leaving EXTRA unread. For the chunk row with a trailer, 30
    // bytes of headers and 32 of chunk lines, data and trailer make 62, leaving NEXT. The
    // multipart row ends after the line of the closing boundary, and that line stays in the body.
    // Without any framing everything is body and it never reports completion.
    const row rows[] = {
        {"length", "Content-Length: 5\r\n\r\nhelloEXTRA", 26, "hello", true},
        {"chunked", "Transfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n0\r\n\r\n", 44, "abcd", true},
        {"chunked with extension and trailer",
         "Transfer-Encoding: chunked\r\n\r\n3;x=y\r\nabc\r\n2\r\nde\r\n0\r\nX-T: v\r\n\r\nNEXT", 62, "abcde", true},
        {"any coding reads as chunked", "Transfer-Encoding: gzip\r\n\r\n1\r\nz\r\n0\r\n\r\n", 38, "z", true},
        {"identity is no coding", "Transfer-Encoding: identity\r\nContent-Length: 2\r\n\r\nxy", 52, "xy", true},
        {"byte ranges", "Content-Type: multipart/byteranges; boundary=\"B1\"\r\n\r\n--B1\r\ndata\r\n--B1--\r\nafter",
         73, "--B1\r\ndata\r\n--B1--\r\n", true},
        {"until close", "Server: x\r\n\r\neverything here", 28, "everything here", false},
    };
    for (const row& r : rows) {
        cl::rfc822_msg m;
        EXPECT_EQ(feed(m, r.message), r.consumed) << r.what;
        EXPECT_EQ(body(m), r.body) << r.what;
        EXPECT_EQ(m.body_done(), r.complete) << r.what;
    }
    cl::rfc822_msg head;
    no_body_hook hook;
    // The 23 bytes are the header block alone; "rest" is left to the caller in spite of the
    // announced 100.
    EXPECT_EQ(feed(head, "Content-Length: 100\r\n\r\nrest", &hook), 23u);
    EXPECT_TRUE(head.body_done());
    cl::rfc822_msg trailer;
    feed(trailer, "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: v\r\n\r\n");
    // Fields after the last chunk join the ordinary headers and are found by the same lookup.
    EXPECT_EQ(trailer.get_header("x-t"), "v");
}

TEST(rfc822_msg, body_grows_only_to_its_bound)
{
    cl::rfc822_msg m;
    m.body_limit = 1000;
    feed(m, "Content-Length: 100000\r\n\r\n");
    const std::string piece(4096, 'b');
    size_t consumed = 0;
    // Thirty pieces offer 122880 bytes. The first 24 bring 98304, the next gives up 1696 to reach
    // the announced 100000, and later calls take nothing.
    for (int i = 0; i < 30; ++i) consumed += feed(m, piece);
    EXPECT_EQ(consumed, 100000u);
    EXPECT_TRUE(m.body_done());
    // Only storage stops at body_limit; the framing still counts every byte, so the end of the
    // message is found where it really is.
    EXPECT_EQ(m.size(), 1000u);
    EXPECT_LE(m.capacity(), 1000u);
    EXPECT_TRUE(m.body_cut());
    EXPECT_EQ(m.body_received(), 100000u);

    cl::rfc822_msg chunks;
    chunks.body_limit = 10;
    // The chunk announces 268435455 bytes, so the ten pieces all fall inside it and just the first
    // 10 bytes are stored.
    feed(chunks, "Transfer-Encoding: chunked\r\n\r\nfffffff\r\n");
    for (int i = 0; i < 10; ++i) feed(chunks, piece);
    EXPECT_EQ(chunks.size(), 10u);
}

TEST(rfc822_msg, header_text_is_bounded)
{
    cl::rfc822_msg m;
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    // The lines are 1012 characters each, so about 200 KB is offered. The check below tolerates
    // one line and three characters over the limit.
    for (int i = 0; i < 200; ++i) feed(m, line);
    EXPECT_LE(m.header_length_count(), cl::rfc822_msg::header_limit + line.size() + 3);
    EXPECT_LT(m.header_count(), 100u);
    cl::rfc822_msg long_line;
    feed(long_line, "X-Long: ");
    // A single line of 409600 characters without a break shows that the bound also holds within
    // one value, not just between lines.
    for (int i = 0; i < 100; ++i) feed(long_line, std::string(4096, 'l'));
    feed(long_line, "\r\n\r\n");
    EXPECT_EQ(long_line.header_value(0, false).size(), cl::rfc822_msg::header_limit);
}

TEST(rfc822_msg, reset_starts_over)
{
    cl::rfc822_msg m;
    feed(m, "Content-Length: 3\r\n\r\nabc");
    m.reset();
    EXPECT_EQ(m.header_count(), 0u);
    EXPECT_FALSE(m.headers_done());
    EXPECT_EQ(m.size(), 0u);
    // A second message must be read as headers again, with nothing left over from the finished
    // body of the first.
    feed(m, "A: 1\r\n\r\n");
    EXPECT_EQ(m.get_header("a"), "1");
}

// Leading blanks are skipped and reading stops at the first character that is no digit, so "12 34"
// gives 12; text without a leading number gives 0.
TEST(parse_header_number, signs_and_digits)
{
    const std::pair<const char*, int64_t> rows[] = {
        {"  42", 42}, {"-7x", -7}, {"+9", 9}, {"abc", 0}, {"", 0}, {"12 34", 12},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},                  // fits: no negation of INT64_MIN
        {"9223372036854775808", INT64_MAX},                   // numbers that do not fit stay at the bound
        {"-9223372036854775809", INT64_MIN},
        {"18446744073709551621", INT64_MAX},                  // 2^64 + 5 does not wrap to 5
        {"-18446744073709551617", INT64_MIN},                 // -(2^64 + 1) does not wrap to -1
        {"000000000000000000000000000000042", 42},            // leading zeros are no overflow
    };
    for (auto [text, n] : rows) EXPECT_EQ(cl::parse_header_number(text), n) << text;
}

// Oversized numbers must not turn into short, plausible lengths, which would end a message early
// and leave its rest to be read as the next one. An oversized Content-Length is held at INT64_MAX,
// so the body stays incomplete and takes all ten bytes. The chunk size is 2^64 + 5 in hexadecimal;
// the body then swallows even the text that looks like the final chunk.
TEST(rfc822_msg, overlong_lengths_do_not_wrap_into_small_ones)
{
    struct row { std::string what, message; size_t consumed; std::string body; bool complete; int64_t length; };
    const row rows[] = {
        {"2^64 + 5 is no length of 5", "Content-Length: 18446744073709551621\r\n\r\nhelloEXTRA", 50,
         "helloEXTRA", false, INT64_MAX},
        {"INT64_MIN is a negative length: the framing stays open",
         "Content-Length: -9223372036854775808\r\n\r\nabc", 43, "abc", false, -1},
        {"a chunk size past 64 bits does not wrap to 5",
         "Transfer-Encoding: chunked\r\n\r\n10000000000000005\r\nhelloEXTRA\r\n0\r\n\r\n", 66,
         "helloEXTRA\r\n0\r\n\r\n", false, -1},
    };
    for (const row& r : rows) {
        cl::rfc822_msg m;
        EXPECT_EQ(feed(m, r.message), r.consumed) << r.what;
        EXPECT_EQ(body(m), r.body) << r.what;
        EXPECT_EQ(m.body_done(), r.complete) << r.what;
        EXPECT_EQ(m.length(), r.length) << r.what;
    }
}

// Parameter names match without regard to case, and blanks around the equals sign are dropped. A
// semicolon inside quotes or a comment does not separate parameters. Quotes and escapes are
// removed from the value, and an absent parameter gives an empty string.
TEST(rfc822_scan_params, finds_a_parameter)
{
    struct row { const char* text; const char* name; const char* value; };
    const row rows[] = {
        {"; boundary=abc", "boundary", "abc"},
        {"; charset=utf-8; boundary = \"x;y\" ", "BOUNDARY", "x;y"},
        {"; a=1 (comment; here); b=2", "b", "2"},
        {"; q=\"a\\\"b\"", "q", "a\"b"},
        {"; a=1", "b", ""},
        {"", "a", ""},
    };
    for (const row& r : rows) EXPECT_EQ(cl::rfc822_scan_params(r.text, r.name), r.value) << r.text;
}

}  // namespace
