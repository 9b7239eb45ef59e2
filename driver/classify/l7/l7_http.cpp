// l7_http.cpp: the line checks of the HTTP step and the header analysis of
// the HTTP follow-up.
#include "driver/classify/l7/l7_http.h"

#include <string_view>

#include "driver/classify/l7/l7_protocols.h"

namespace {
// The id for a token of a status or request line, or 0: "http", "rtsp" or
// "sip" in any case; the client id when as_client.
int token_id(const char* token, int length, bool as_client)
{
    std::string up;
    for (int i = 0; i < length; ++i)
        up += char(l7_upper(uint8_t(token[i])));
    if (up == "HTTP")
        return as_client ? l7_http_c : l7_http_s;
    if (up == "RTSP")
        return as_client ? l7_rtsp_c : l7_rtsp_s;
    if (up == "SIP")
        return as_client ? l7_sip_c : l7_sip_s;
    return 0;
}

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

// Only the text is lowered, so the second argument must be given in lower case; the same holds for
// starts_nocase.
bool contains_nocase(std::string_view text, std::string_view what)
{
    return lower(text).find(what) != std::string::npos;
}

bool starts_nocase(std::string_view text, std::string_view what)
{
    return lower(text.substr(0, what.size())) == what;
}

std::string trim(std::string_view text)
{
    const size_t b = text.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos)
        return {};
    const size_t e = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(b, e - b + 1));
}

// Bulk streams stop feeding a direction once this much body is held.
constexpr size_t body_read_limit = 10240;
constexpr size_t settle_body = 1024;
}  // namespace

// Runs two matchers over the same bytes, one for a status line and one for a request line. Each
// keeps its state between calls, so a line may be split over chunks, and -1 marks a matcher that
// has failed for good.
bool l7_http_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    const bool received = direction == l7_received;
    // A status line: letters, then a slash.
    for (uint32_t i = 0; i < length && status_state == 0; ++i) {
        const uint8_t c = data[i];
        if (l7_is_letter(c)) {
            status_token[status_letters++] = char(c);
            if (status_letters == 15)
                status_state = -1;
            continue;
        }
        // Set before the slash test, so the first byte that is not a letter decides: "HTTP/"
        // matches, while an unknown token or another byte ends this matcher.
        status_state = -1;
        if (c == '/') {
            // Whoever receives a status line is the client; for the request line below the sense
            // is reversed.
            if (const int found = token_id(status_token, status_letters, received)) {
                id = found;
                finished = true;
                return true;
            }
        }
    }
    // A request line: method, target, protocol token, at most 7 bytes, CR LF.
    if (request_state >= 0) {
        request_total += length;
        if (request_total > 65536)
            request_state = -1;
    }
    for (uint32_t i = 0; i < length && request_state >= 0; ++i) {
        const uint8_t c = data[i];
        switch (request_state) {
        case 0:
            request_state = l7_is_letter(c) ? 1 : -1;
            break;
        case 1:
            request_state = c == ' ' ? 2 : l7_is_letter(c) ? 1 : -1;
            break;
        case 2:
            if (c != ' ')
                request_state = 3;
            break;
        case 3:
            if (c == ' ')
                request_state = 4;
            break;
        case 4:
            if (c == ' ')
                break;
            if (!l7_is_letter(c)) {
                request_state = -1;
                break;
            }
            token[0] = char(c);
            token_length = 1;
            request_state = 5;
            break;
        case 5:
            if (l7_is_letter(c)) {
                token[token_length++] = char(c);
                if (token_length == 15)
                    request_state = -1;
                break;
            }
            // The case falls through so that the byte ending the token is counted too: in
            // "HTTP/1.1" the slash is 1 and the final digit 4, within the 7 allowed before the CR.
            after_token = 0;
            request_state = 6;
            [[fallthrough]];
        case 6:
            if (c == '\r')
                request_state = 7;
            else if (++after_token > 7)
                request_state = -1;
            break;
        case 7:
            if (c != '\n') {
                request_state = -1;
                break;
            }
            if (const int found = token_id(token, token_length, !received)) {
                id = found;
                finished = true;
                return true;
            }
            request_state = -1;
            break;
        }
    }
    // The detector drops its direction buffers once this step and the FTP step are finished, so
    // without a match the flag has to wait for both matchers.
    if (status_state < 0 && request_state < 0)
        finished = true;
    return false;
}

l7_http_follow_up::l7_http_follow_up()
{
    for (cl::rfc822_msg& m : messages)
        m.reserve(1024);
}

// A message is settled when its body is complete, or when its headers are and either enough body
// is held or neither a length nor chunked coding promises more.
bool l7_http_follow_up::settled(const cl::rfc822_msg& m) const
{
    if (m.body_done())
        return true;
    if (!m.headers_done())
        return false;
    if (m.size() > settle_body)
        return true;
    const std::string te = trim(m.get_header("transfer-encoding"));
    return trim(m.get_header("content-length")).empty() && lower(te) != "chunked";
}

// Judges a chunk by both sides: the content type and icy- names come from its own direction, the
// host and user agent from the opposite one, where the request to a response stands.
bool l7_http_follow_up::detect(int direction, const uint8_t* bytes, uint32_t length)
{
    const int d = direction & 1;
    cl::rfc822_msg& self = messages[d];
    cl::rfc822_msg& other = messages[1 - d];
    if (finished || self.body_done() || self.size() > body_read_limit)
        return false;
    self.feed(bytes, length, nullptr);

    std::string content_type;
    if (self.find_header("content-type") >= 0) {
        content_type = trim(self.get_header("content-type"));
        // Rewritten on each call that finds the header, after which the host is added again; the
        // '|' test below prevents a second host when it was not rewritten.
        data = content_type;
    }
    host = trim(other.get_header("host"));
    if (!host.empty() && data.find('|') == std::string::npos)
        data += "|" + host;

    // Adding 1 to a _c id has to give its _s id, so each such pair must stay adjacent.
    const int suffix = direction == l7_received ? 0 : 1;
    int result = 0;
    const int agent = other.find_header("user-agent");
    if (agent >= 0 && contains_nocase(other.header_value(size_t(agent), false), "kazaa")) {
        result = l7_fasttrack;
    } else if (contains_nocase(content_type, "audio") || contains_nocase(content_type, "video") ||
               starts_nocase(content_type, "icy-")) {
        result = l7_bstream_c + suffix;
    } else {
        for (size_t h = 0; h < self.header_count() && !result; ++h)
            if (starts_nocase(self.header_name_at(h, true), "icy-"))
                result = l7_hstream_c + suffix;
    }
    // These general types are judged by the first body bytes; 8 are needed because the box type is
    // read from bytes 4 to 7.
    if (!result && (starts_nocase(content_type, "text") || starts_nocase(content_type, "application/")) &&
        self.size() >= 8) {
        const uint8_t* body = self.data();
        // An MP4 file opens with a big-endian box size followed by "ftyp"; three zero bytes limit
        // that size to 255.
        if (body[0] == 0 && body[1] == 0 && body[2] == 0 && std::string_view(reinterpret_cast<const char*>(body + 4), 4) == "ftyp")
            result = l7_mpeg_dash_c + suffix;
        else if (body[0] == 0x47 && ((body[1] << 8 | body[2]) & 0x1FF) >= 16 && ((body[1] << 8 | body[2]) & 0x1FF) <= 31 &&
                 (body[3] & 0x10))
            result = l7_bstream_c + suffix;   // an MPEG transport stream packet
    }
    if (result) {
        id = result;
        finished = true;
        return true;
    }
    // Without a result, detection goes on until both directions are settled, as either may still
    // bring the header that decides.
    if (settled(self) && settled(other))
        finished = true;
    return false;
}
