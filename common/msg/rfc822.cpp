// rfc822.cpp: the header parser with its value lexer, body framing and the
// parameter scanner.
#include "common/msg/rfc822.h"

#include <algorithm>

#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/text/char_class.h"

namespace cl {

namespace {

// Turns a byte stream, cut into pieces at arbitrary points, into a list of headers and a bounded
// copy of the body. Header bytes run through a lexer that knows quotes, comments and escapes, and
// gather in one open line that is closed only when the next line's first character shows it is not
// folded. The blank line settles the length, and the first body byte settles the rest of the
// framing. A chunked body ends by going back to the header parser for its trailers. The state
// between pieces lives in the message object, so pieces must arrive in order, and a new message
// needs a reset.
bool same_name(std::string_view a, std::string_view b)
{
    return strnicmp_trim(a.data(), a.size(), b.data(), b.size()) == 0;
}

std::string trimmed(std::string s)
{
    trim_left(s);
    trim_right(s);
    return s;
}

// The mode is fixed by the header name before the value is read. In mode 0 quotes, parentheses and
// backslashes are plain text, so an apostrophe or a lone parenthesis in a free-text header cannot
// leave the lexer inside a quote or comment.
uint8_t value_mode_of(const std::string& name)
{
    static const char* const message_id[] = {"Message-ID", "In-Reply-To", "References"};
    static const char* const structured[] = {
        "Date",        "From",          "Sender",    "Reply-To",  "To",          "Cc",
        "Bcc",         "Keywords",      "Resent-Date", "Resent-From", "Resent-Sender", "Resent-To",
        "Resent-Cc",   "Resent-Bcc",    "Resent-Message-ID", "Resent-Reply-To", "Return-Path", "Received",
        "Content-Type"};
    for (const char* n : message_id)
        if (same_name(name, n)) return 2;
    for (const char* n : structured)
        if (same_name(name, n)) return 1;
    return 0;
}

}  // namespace

bool rfc822_char_state(std::string& line, char c, rfc822_lexer& st)
{
    // Taken before the depth changes, so that a closing parenthesis still counts as part of its
    // comment. With stripping on, "a(b)c" leaves "ac".
    const bool in_comment = st.comment_depth > 0;
    if (st.after_backslash) {
        st.after_backslash = false;
        // An escaped character is stored here and reported as consumed, so a quote or parenthesis
        // after a backslash does not change the lexer state.
        if (!(st.strip_comments && in_comment)) line += c;
        return true;
    }
    if (c == '\\' && st.escape_active) {
        st.after_backslash = true;
        return st.strip_comments;   // else stored like any character
    }
    if (st.value_mode == 0) return false;
    if (c == '"') {
        st.in_quote = !st.in_quote;
    } else if (c == '(' && !st.in_quote) {
        ++st.comment_depth;
    } else if (c == ')' && in_comment && !st.in_quote) {
        --st.comment_depth;
    } else if (c == '[' && st.value_mode == 2 && !in_comment && !st.in_quote) {
        st.in_brackets = true;
    } else if (c == ']' && st.in_brackets) {
        st.in_brackets = false;
    }
    // Backslashes escape only inside quotes, comments or message-id brackets; elsewhere a
    // backslash is an ordinary character.
    st.escape_active = st.in_quote || st.comment_depth > 0 || st.in_brackets;
    // Stripped comments lose their text, parentheses included.
    return st.strip_comments && (in_comment || st.comment_depth > 0);
}

// Reading stops at the first character that is not a digit and the rest is ignored, so "12abc"
// gives 12.
int64_t parse_header_number(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && has_class(text[i], cc_space)) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    // A length that does not fit stays at the bound instead of wrapping back
    // into range: 2^64 + 5 must not frame a body of 5 bytes.
    const uint64_t bound = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = uint64_t(text[i] - '0');
        // The test runs before the multiplication, so nothing wraps. For a positive number
        // 922337203685477580 followed by 7 just reaches INT64_MAX, while followed by 8 it is held
        // at the bound. Once there, further digits leave it there.
        v = v > (bound - digit) / 10 ? bound : v * 10 + digit;
    }
    if (!negative) return int64_t(v);
    // The magnitude 2^63 has no positive int64_t, so negating it would overflow; it is mapped
    // directly.
    return v == bound ? INT64_MIN : -int64_t(v);
}

// Example: looking for boundary in a=1; boundary="x;y" drops the pair a=1 at the first semicolon,
// matches the second name at its equals sign, passes over the quoted semicolon and returns x;y.
std::string rfc822_scan_params(std::string_view text, std::string_view name)
{
    rfc822_lexer st;
    st.value_mode = 1;
    std::string token;
    bool matched = false;
    // One step past the text acts as a closing semicolon, so the last pair needs none. It ends the
    // value even when a quote or comment is still open.
    for (size_t i = 0; i <= text.size(); ++i) {
        const bool end = i == text.size();
        const char c = end ? ';' : text[i];
        const bool outside = !st.in_quote && st.comment_depth == 0 && !st.after_backslash;
        // Once the name has matched, further equals signs belong to the value: b=x=y gives x=y.
        if (outside && c == '=' && !matched) {
            matched = same_name(token, name);
            token.clear();
            continue;
        }
        if ((outside && c == ';') || end) {
            if (matched) return trimmed(token);
            token.clear();
            continue;
        }
        // Quotes that open or close a quoted string and the backslashes that
        // escape are not part of the value.
        if (!rfc822_char_state(token, c, st) && c != '"' && !st.after_backslash) token += c;
    }
    return {};
}

// Leaves body_limit as the owner set it but clears no_body_request, so the owner has to set that
// flag again after a reset.
void rfc822_msg::reset()
{
    lexer = {};
    // With no previous newline the first character is not taken for the start of a new line, and
    // the blank flag lets empty lines before the first header be skipped.
    prev = 0;
    line_blank = true;
    received = 0;
    expecting_name = true;
    until_close = true;
    no_body_request = false;
    skipping_blanks = false;
    value_kept = false;
    line.clear();
    headers_complete = body_complete = framing_decided = multipart = chunked = body_truncated = false;
    chunk_size = 0;
    chunk_state = 0;
    content_length = -1;
    trailers = false;
    boundary_line.clear();
    multipart_line.clear();
    multipart_line_long = false;
    header_length = 0;
    release();
    headers.clear();
    headers.reserve(16);
}

size_t rfc822_msg::feed(const uint8_t* bytes, size_t count, body_hook* hook)
{
    // Trailers come after the headers are complete but have header syntax, so they go to the
    // header parser again.
    if (headers_complete && !trailers) return parse_body_bytes(bytes, count, hook);
    return parse_header_bytes(bytes, count, hook);
}

void rfc822_msg::add_header(std::string name, std::string value)
{
    // The check comes before the addition, so the header that crosses the limit is still kept
    // whole and later ones are dropped.
    if (header_length >= header_limit) return;   // enough header text kept
    header_length += name.size() + value.size() + 3;
    headers.push_back({std::move(name), std::move(value)});
}

void rfc822_msg::append_to_last_header(const std::string& text)
{
    if (!headers.empty()) {
        // Replaces the value, as the text is the whole unfolded line and an earlier feed may have
        // left a shorter copy here. The text may be the line member itself, so it must be stored
        // before the line is cleared below.
        headers.back().value = text;
        header_length += text.size() + 1;
    }
    lexer = {};
    expecting_name = true;
    line.clear();
}

void rfc822_msg::store_line_as_name()
{
    add_header(line, {});
    lexer = {};
    line.clear();
}

void rfc822_msg::begin_value(const std::string& name)
{
    // The header is entered before its value is known, with the name and two bytes charged here
    // and the value and one byte at its end: the same total as in add_header. The name may refer
    // to the line member, so it is used before the line is cleared.
    value_kept = header_length < header_limit;
    if (value_kept) {
        headers.push_back({name, {}});
        header_length += name.size() + 2;
    }
    lexer = {};
    lexer.value_mode = value_kept ? value_mode_of(name) : 0;
    line.clear();
    expecting_name = false;
}

void rfc822_msg::finish_value()
{
    if (value_kept) {
        append_to_last_header(line);
        return;
    }
    // The value of a dropped header is thrown away; the last stored header belongs to another name
    // and must keep its own value.
    lexer = {};
    expecting_name = true;
    line.clear();
}

// Whether a line is finished is known only from the first character of the next one, so the work
// on a line end happens one character late. The return value counts the bytes used by this
// message.
size_t rfc822_msg::parse_header_bytes(const uint8_t* bytes, size_t count, body_hook* hook)
{
    for (size_t i = 0; i < count; ++i) {
        char c = char(bytes[i]);
        if (skipping_blanks) {
            if (c == ' ' || c == '\t') continue;
            skipping_blanks = false;
        }
        if (prev == '\n') {   // the first character of a line
            const bool previous_blank = line_blank;
            line_blank = true;
            if (previous_blank) {
                if (trailers) {   // the empty line after the trailers ends the message
                    trailers = false;
                    body_complete = true;
                    prev = 0;
                    // Character i is not part of this message and is not counted as consumed.
                    return i;
                }
                if (!headers.empty()) {
                    if (!line.empty() && !expecting_name) finish_value();
                    prev = 0;
                    on_headers_complete(hook);
                    // Character i is already body, so the rest of the piece goes to the body
                    // parser and both counts are added.
                    return i + parse_body_bytes(bytes + i, count - i, hook);
                }
                // an empty line before the first header is skipped
            } else if (c == ' ' || c == '\t') {
                // The current blank still passes through below and is stored; the ones after it
                // are skipped. "Subject: a", then a line of tab, two spaces and b, gives " a b".
                skipping_blanks = true;   // a folded line: the folding blank stays as one blank
            } else if (expecting_name) {
                if (!line.empty()) store_line_as_name();   // a line without a colon, such as a request line
            } else {
                finish_value();
            }
        }
        prev = c;
        if (c != '\r' && c != '\n') line_blank = false;
        // The lexer sees the character first, so that an escaped one reaches the line before
        // blanks are folded or a colon is looked for.
        if (rfc822_char_state(line, c, lexer)) continue;
        if (c == '\r' || c == '\n') continue;
        if (c == '\t') c = ' ';
        // Runs of blanks shrink to one in structured values outside quotes; free text keeps them.
        if (c == ' ' && lexer.value_mode != 0 && !lexer.in_quote && !line.empty() && line.back() == ' ') continue;
        // Only the first colon of a line splits it. In "Host: a:80" the second one is value text.
        if (c == ':' && expecting_name) {
            begin_value(line);
            continue;
        }
        if (line.size() < header_limit) line += c;
    }
    if (count != 0 && prev == '\n') {
        // The value so far is readable after each feed; the line stays open,
        // as a folded line in the next piece may continue it.
        if (!expecting_name && value_kept && !line.empty()) headers.back().value = line;
        // A piece that ends with the blank line completes the headers at once. Waiting for another
        // byte would stall on a message without a body.
        if (line_blank) {
            if (trailers) {
                trailers = false;
                body_complete = true;
            } else if (!headers.empty()) {
                prev = 0;
                on_headers_complete(hook);
            }
        }
    }
    return count;
}

void rfc822_msg::on_headers_complete(body_hook* hook)
{
    if (hook && hook->no_body()) body_complete = true;
    headers_complete = true;
    // A Content-Length without text is passed over; the first one with text decides, and later
    // ones are not looked at.
    for (const header& h : headers) {
        if (!same_name(h.name, "content-length")) continue;
        const std::string v = trimmed(h.value);
        if (v.empty()) continue;
        const int64_t n = parse_header_number(v);
        if (n >= 0) {   // a negative length says nothing: the framing stays open
            until_close = false;
            content_length = n;
            if (n == 0) body_complete = true;
        }
        break;
    }
    if (no_body_request) body_complete = true;
}

// Transfer coding wins over a length, and a length over multipart. With none of these usable, the
// body runs until the connection closes.
void rfc822_msg::decide_framing()
{
    framing_decided = true;
    const std::string te = trimmed(get_header("transfer-encoding"));
    if (!te.empty() && !same_name(te, "identity")) {
        chunked = true;   // any coding but identity is read as chunked
        until_close = false;
        return;
    }
    if (content_length >= 0) return;
    const std::string ct = get_header("content-type");
    if (ct.compare(0, 20, "multipart/byteranges") == 0) {
        until_close = false;
        // The 20 characters just compared are cut off, and the scanner gets the parameter list
        // from its leading semicolon on.
        const std::string boundary = rfc822_scan_params(std::string_view(ct).substr(20), "boundary");
        if (!boundary.empty()) {
            multipart = true;
            boundary_line = "--" + boundary + "--\r\n";
        }
    }
}

void rfc822_msg::keep_body(const uint8_t* bytes, size_t n)
{
    const size_t room = size() < body_limit ? body_limit - size() : 0;
    if (n > room) {
        body_truncated = true;
        n = room;
    }
    if (n == 0) return;
    // Reserves half as much again as needed, so that many small pieces do not each cause a new
    // allocation. The cap cannot fall below the need, as n was already cut to the room left.
    if (size() + n > capacity()) reserve(std::min(body_limit, (size() + n) * 3 / 2));
    write(bytes, n);
}

void rfc822_msg::start_trailers()
{
    trailers = true;
    headers_complete = true;
    // The next byte must count as the start of a line, yet the line before it must not count as
    // blank, or the trailers would end before they begin.
    prev = '\n';
    line_blank = false;   // the size line just ended
    expecting_name = true;
    skipping_blanks = false;
    line.clear();
    lexer = {};
}

size_t rfc822_msg::parse_body_bytes(const uint8_t* bytes, size_t count, body_hook* hook)
{
    // Zero tells the caller that the bytes belong to whatever follows this message.
    if (body_complete || count == 0) return 0;
    if (!framing_decided) decide_framing();
    if (chunked) {
        for (size_t i = 0; i < count; ++i) {
            const char c = char(bytes[i]);
            switch (chunk_state) {
            case 0:
                if (has_class(c, cc_hex)) {
                    // A size past 64 bits stays at the largest one: a wrapped
                    // size would end the chunk inside its data.
                    const uint64_t digit = uint64_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
                    // Digits may be spread over pieces, as the size is a member. "1A" gives 1,
                    // then 1 * 16 + 10 = 26.
                    chunk_size = chunk_size > (UINT64_MAX - digit) / 16 ? UINT64_MAX : chunk_size * 16 + digit;
                } else {
                    chunk_state = 1;
                }
                if (chunk_state == 0) break;
                // The character that ended the digits may itself be the newline, so it is tested
                // by the next case too.
                [[fallthrough]];
            case 1:
                if (c != '\n') break;
                if (chunk_size == 0) {
                    start_trailers();
                    return i + 1 + parse_header_bytes(bytes + i + 1, count - i - 1, hook);
                }
                chunk_state = 2;
                break;
            case 2: {
                // The state is entered only with a size above zero and at least one byte left, so
                // n is at least 1 and the step of n - 1 below cannot wrap. With 26 bytes due and
                // 10 at hand, 16 stay due for the next piece.
                const size_t n = size_t(std::min<uint64_t>(chunk_size, count - i));
                keep_body(bytes + i, n);
                received += n;
                chunk_size -= n;
                i += n - 1;
                if (chunk_size == 0) chunk_state = 3;
                break;
            }
            default:
                if (c == '\n') {
                    chunk_state = 0;
                    chunk_size = 0;
                }
                break;
            }
        }
        return count;
    }
    size_t take = count;
    if (content_length >= 0) {
        // The body is complete as soon as received reaches the length, so the subtraction does not
        // wrap here. With length 10, 7 received and 5 bytes given, 3 are taken and 2 left to the
        // caller.
        take = size_t(std::min<uint64_t>(count, uint64_t(content_length) - received));
        if (received + take >= uint64_t(content_length)) body_complete = true;
    } else if (multipart) {
        for (size_t i = 0; i < count; ++i) {
            // At most one character more than the closing line is stored, so a long line of binary
            // data costs no memory. The line is a member, so a closing line split between pieces
            // is still found.
            if (multipart_line.size() <= boundary_line.size())
                multipart_line += char(bytes[i]);
            else
                multipart_line_long = true;   // longer than the closing line: cannot match
            if (bytes[i] != '\n') continue;
            const bool closing = !multipart_line_long && multipart_line == boundary_line;
            multipart_line.clear();
            multipart_line_long = false;
            if (closing) {
                body_complete = true;
                take = i + 1;
                break;
            }
        }
    }
    keep_body(bytes, take);
    // Counts the bytes consumed, including those keep_body dropped; the length check above depends
    // on that.
    received += take;
    return take;
}

int32_t rfc822_msg::find_header(std::string_view name) const
{
    for (size_t i = 0; i < headers.size(); ++i)
        if (same_name(headers[i].name, name)) return int32_t(i);
    return -1;
}

std::string rfc822_msg::get_header(std::string_view name) const
{
    const int32_t i = find_header(name);
    return i < 0 ? std::string() : trimmed(headers[size_t(i)].value);
}

std::string rfc822_msg::header_name_at(size_t index, bool trim) const
{
    if (index >= headers.size()) return {};
    return trim ? trimmed(headers[index].name) : headers[index].name;
}

std::string rfc822_msg::header_value(size_t index, bool trim) const
{
    // An index past the end gives an empty string, so a caller cannot tell it from a header
    // without a value.
    if (index >= headers.size()) return {};
    return trim ? trimmed(headers[index].value) : headers[index].value;
}

}  // namespace cl
