// rfc822.h: header blocks in the style of RFC 822 (name, colon, value; folded
// continuation lines; an empty line ends the block) and the message body by
// its framing (length, chunks, multipart byte ranges, or until close), fed
// piece by piece as TCP payload arrives. HTTP and RTSP detection reads the
// headers; the body is kept up to a bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/packet/mem_block.h"

namespace cl {

// Lexer state of the current header value.
struct rfc822_lexer {
    int32_t comment_depth = 0;
    uint8_t value_mode = 0;        // 0 unstructured, 1 structured, 2 message-id
    bool in_quote = false;
    bool escape_active = false;
    bool strip_comments = false;   // comments stay in values unless set
    bool after_backslash = false;
    bool in_brackets = false;      // message-id: inside [ ]
};

// One lexer step on a character of a value; true when it consumed the
// character (it then goes no further).
bool rfc822_char_state(std::string& line, char c, rfc822_lexer& st);

// Leading white space, an optional sign, then decimal digits; 0 without digits.
// A value beyond 64 bits gives INT64_MAX, or INT64_MIN with '-'.
int64_t parse_header_number(std::string_view text);

// The value of a parameter in a "name=value; name=value" list, trimmed;
// empty when absent. Quoted strings, escapes and comments as in values.
std::string rfc822_scan_params(std::string_view text, std::string_view name);

class rfc822_msg : public tb_mem {
public:
    // Asked once the headers are complete: true when the message has no body
    // (a response to a HEAD request, for instance).
    class body_hook {
    public:
        virtual bool no_body() = 0;

    protected:
        ~body_hook() = default;
    };
    struct header {
        std::string name;
        std::string value;
    };

    // Bytes of body kept; further body bytes are consumed and counted but not
    // kept, so that a peer cannot make the buffer grow without limit.
    static constexpr size_t default_body_limit = 65536;
    // Bytes of header text kept (names and values together, as counted by
    // the header length); longer lines are cut and further headers dropped.
    static constexpr size_t header_limit = 65536;

    rfc822_msg() { reset(); }

    void reset();
    // Hands the bytes to the header parser, or to the body parser once the
    // headers are complete; returns the bytes consumed (fewer than given only
    // after a complete body).
    size_t feed(const uint8_t* bytes, size_t count, body_hook* hook);
    size_t parse_header_bytes(const uint8_t* bytes, size_t count, body_hook* hook);
    size_t parse_body_bytes(const uint8_t* bytes, size_t count, body_hook* hook);
    void on_headers_complete(body_hook* hook);

    void add_header(std::string name, std::string value);
    void append_to_last_header(const std::string& text);
    // Index of the first header of that name (case and surrounding blanks
    // ignored), or -1.
    int32_t find_header(std::string_view name) const;
    // The trimmed value of the first header of that name, or empty.
    std::string get_header(std::string_view name) const;
    std::string header_name_at(size_t index, bool trim) const;
    std::string header_value(size_t index, bool trim) const;
    size_t header_count() const { return headers.size(); }

    bool headers_done() const { return headers_complete; }
    bool body_done() const { return body_complete; }
    bool body_cut() const { return body_truncated; }
    uint64_t body_received() const { return received; }
    int64_t length() const { return content_length; }
    uint64_t header_length_count() const { return header_length; }

    bool no_body_request = false;   // set by the owner: the message has no body
    size_t body_limit = default_body_limit;

private:
    void decide_framing();
    void keep_body(const uint8_t* bytes, size_t n);
    void start_trailers();
    void store_line_as_name();
    void begin_value(const std::string& name);
    void finish_value();

    rfc822_lexer lexer;
    char prev = 0;
    bool line_blank = true;        // the current line holds only CR and LF so far
    uint64_t received = 0;
    bool expecting_name = true;
    bool until_close = true;
    bool skipping_blanks = false;
    bool value_kept = false;       // the current value's header was stored
    std::string line;
    bool headers_complete = false;
    bool body_complete = false;
    bool framing_decided = false;
    bool multipart = false;
    bool chunked = false;
    bool body_truncated = false;
    uint64_t chunk_size = 0;
    uint8_t chunk_state = 0;       // 0 size line, 1 rest of it, 2 data, 3 end of the data line
    int64_t content_length = -1;
    bool trailers = false;
    std::string boundary_line;
    std::string multipart_line;
    bool multipart_line_long = false;
    uint64_t header_length = 0;
    std::vector<header> headers;
};

}  // namespace cl
