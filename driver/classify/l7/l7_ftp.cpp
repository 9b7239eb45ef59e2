// l7_ftp.cpp: the FTP line parser and the registration of the data
// connections it announces.
#include "driver/classify/l7/l7_ftp.h"

#include <string>

#include "common/text/number_scan.h"
#include "driver/classify/l7/l7_interface.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {
bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}
}  // namespace

void ftp_expect_data_connection(l7_owner* owner, ftp_side side, std::string_view text)
{
    // parse_decimal_a reads up to a non-digit; a terminated copy keeps it
    // inside the text.
    const std::string copy(text);
    const char* cursor = copy.c_str();
    while (is_space(*cursor))
        ++cursor;
    uint32_t n[6] = {};
    for (int i = 0; i < 6; ++i) {
        if (i > 0) {
            if (*cursor != ',')
                return;
            ++cursor;
        }
        if (!cl::parse_decimal_a(cursor, n[i]))
            return;
    }
    ftp_endpoint endpoint;
    endpoint.address = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF,
                        uint8_t(n[0]), uint8_t(n[1]), uint8_t(n[2]), uint8_t(n[3])};
    // Oversized numbers wrap: 300,0 gives 76800 mod 65536 = 11264.
    endpoint.port = uint16_t((uint64_t(n[4]) * 256 + n[5]) % 65536);
    // The owner hands out a reference to the entry, so announcing the same endpoint again renews
    // its time.
    if (owner)
        owner->ftp_data_expiry(side, endpoint) = owner->clock_ms() + ftp_expect_ms;
}

void l7_ftp_parser::feed(int protocol_id, int direction, const uint8_t* data, uint32_t length)
{
    // True for data received as FTPCMD_C and for data sent as FTPCMD_S; it selects the marker to
    // look for.
    const bool from_server = (direction == l7_received) == (protocol_id == l7_ftpcmd_c);
    const char* marker = from_server ? "227 " : "PORT ";
    const int marker_length = from_server ? 4 : 5;
    for (uint32_t i = 0; i < length; ++i) {
        const char c = char(l7_upper(data[i]));
        if (line_state == collect_227 || line_state == collect_port) {
            if (c != '\r' && c != '\n') {
                line[line_length++] = c;
                // Stopping at 63 keeps line_length inside the 64-byte buffer.
                if (line_length >= 63) {   // too long for an address: not ours
                    line_state = skip;
                    line_length = 0;
                }
                continue;
            }
            const std::string_view text(line, size_t(line_length));
            const bool reply = line_state == collect_227;
            if (reply) {
                const size_t open = text.find('(');
                // Takes what lies between the first '(' and the next ')'; a reply without both
                // announces nothing.
                const size_t close = open == std::string_view::npos ? open : text.find(')', open + 1);
                if (close != std::string_view::npos)
                    ftp_expect_data_connection(owner, ftp_side::server, text.substr(open + 1, close - open - 1));
            } else {
                ftp_expect_data_connection(owner, ftp_side::client, text);
            }
            line_state = reply ? skip : 0;
            line_length = 0;
            // The rest of the chunk is not read. After PORT the next chunk starts as a new line;
            // after a reply, matching resumes past the next line feed.
            return;
        }
        if (c == '\n') {
            line_state = 0;
            continue;
        }
        if (line_state == skip)
            continue;
        // The state doubles as the index into the marker: "227 " runs through 0, 1, 2 and 3, and
        // reaching 4 switches to collecting. It is kept between calls, so a marker or address
        // split over two chunks is still read.
        if (c != marker[line_state]) {
            line_state = skip;
            continue;
        }
        if (++line_state == marker_length) {
            line_state = from_server ? collect_227 : collect_port;
            line_length = 0;
        }
    }
}
