// l7_tls.cpp: the record recogniser of each direction and the reader of the
// hello extensions (server name, ALPN, NPN, use_srtp).
#include "driver/classify/l7/l7_tls.h"

#include <algorithm>

#include "driver/classify/l7/l7_protocols.h"

namespace {
// Recognises a TLS or SSL handshake by walking each direction's bytes through a small state
// machine until one side has shown a client hello and the other a server hello. The state is kept
// per direction, so the recognised bytes may be spread over several calls. The byte that settles a
// hello's type in the 3.x record form also sends the current buffer to read_extensions, which
// collects the names, the application protocol and the use_srtp flag. Once both directions are
// settled, detect picks the id from what was collected; a failed direction ends the step.
uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// SSL 2.0 and 3.x versions as 10 × major + minor.
bool known_version(int v)
{
    return v == 2 || v == 20 || v == 30 || v == 31;
}

// Names are joined with a bar: "a.com" followed by "b.com" gives "a.com|b.com".
void append_name(std::string& text, std::string_view name)
{
    if (!text.empty())
        text += '|';
    text += name;
}
}  // namespace

void l7_tls_step::read_extensions(const uint8_t* p, uint32_t length)
{
    // The buffer must begin with the record header, because detect hands over just the bytes of
    // its current call. Byte 5 is the hello type, 1 for client and 2 for server.
    if (length <= 5 || p[0] != 0x16 || p[1] != 3 || p[2] < 1 || p[2] > 3 || (p[5] != 1 && p[5] != 2))
        return;
    const bool client = p[5] == 1;
    // Every length is cut to what remains; a cursor never passes length.
    uint32_t at = 43;
    // The cursor starts at 43: 5 bytes of record header, 4 of handshake header, 2 of version and
    // 32 of random come before the session id length.
    const auto remaining = [&] { return at < length ? length - at : 0; };
    const auto skip = [&](uint32_t n) { at += std::min(n, remaining()); };
    if (remaining() < 1)
        return;
    skip(1 + p[43]);   // session id
    if (client) {
        if (remaining() < 2)
            return;
        skip(2 + be16(p + at));   // cipher suites
        if (remaining() < 1)
            return;
        skip(1 + p[at]);          // compression methods
    } else {
        skip(3);                  // cipher suite and compression method
    }
    if (remaining() < 2)
        return;
    const uint32_t total = std::min(be16(p + at), remaining() - 2);
    at += 2;
    const uint32_t end = at + total;
    // Since body_length is cut to end - at - 4, at cannot pass end and the unsigned difference
    // cannot wrap.
    while (end - at >= 4) {
        const uint32_t type = be16(p + at);
        const uint32_t body_length = std::min(be16(p + at + 2), end - at - 4);
        const uint8_t* body = p + at + 4;
        at += 4 + body_length;
        // The body is a two-byte list length, then entries of one type byte, a two-byte length and
        // the name. For "a.com" the entry takes 8 bytes, list is 8 and body_length is 10.
        if (type == 0 && client && body_length >= 2) {
            uint32_t list = std::min(be16(body), body_length - 2);
            const uint8_t* entry = body + 2;
            while (list >= 4) {
                // A name cut short (the hello went on in the next segment) is
                // no host name: "www." is not the server asked for.
                const uint32_t n = be16(entry + 1);
                if (n > list - 3)
                    break;
                if (n > 0) {
                    const std::string_view name(reinterpret_cast<const char*>(entry + 3), n);
                    append_name(data, name);
                    if (host.empty())
                        host = std::string(name);
                }
                entry += 3 + n;
                list -= 3 + n;
            }
        } else if (type == 14) {
            use_srtp = true;
        } else if (type == 16 && !client && body_length >= 3) {
            const uint32_t list = std::min(be16(body), body_length - 2);
            const uint32_t n = body[2];
            // The zero test keeps list - 1 from wrapping. For the body 00 03 02 'h' '2', list is
            // 3, n is 2 and take is min(2, 2, 2) = 2.
            const uint32_t take = list == 0 ? 0 : std::min({list - 1, n, body_length - 3});
            // This replaces the text, while the NPN branch fills it just when it is empty, so a
            // non-empty ALPN name wins in whichever order the two extensions come.
            application_protocol.assign(reinterpret_cast<const char*>(body + 3), take);
        } else if (type == 0x3374 && !client && application_protocol.empty()) {
            uint32_t pos = 0;
            while (pos < body_length) {
                const uint32_t n = body[pos];
                // A zero length or a name running past the body ends the list; the names read
                // before it stay.
                if (n == 0 || n > body_length - pos - 1)
                    break;
                append_name(application_protocol,
                            std::string_view(reinterpret_cast<const char*>(body + pos + 1), n));
                pos += 1 + n;
            }
        }
    }
}

bool l7_tls_step::detect(int direction, const uint8_t* data_bytes, uint32_t length)
{
    const int d = direction & 1;
    int& st = state[d];
    // A negative state is final, so the bytes after a settled hello are passed over, in this call
    // and in later ones.
    for (uint32_t i = 0; i < length && st >= 0; ++i) {
        const uint8_t c = data_bytes[i];
        switch (st) {
        case 0:
            // 0x16 opens a 3.x record. Otherwise it may be an SSL 2.0 header: two bytes long with
            // the top bit set, or three bytes long below 0x40, where state 6 takes up the extra
            // byte.
            st = c == 0x16 ? 1 : c >= 0x80 ? 7 : c < 0x40 ? 6 : failed;
            break;
        case 1:
            st = c == 3 ? 2 : failed;
            break;
        case 2:
            st = c == 0 || c == 1 || c == 3 ? 3 : failed;
            break;
        case 3:
        case 4:
        case 6:
            ++st;
            break;
        case 5:
            st = c == 1 ? client_hello : c == 2 ? server_hello : failed;
            if (st != failed)
                read_extensions(data_bytes, length);
            break;
        case 7:
            st = 8;
            break;
        case 8:
            // In the SSL 2.0 form a client hello goes straight to its version, while a server
            // hello first passes one byte (11) and needs a certificate type of 1 (12).
            st = c == 1 ? 9 : c == 4 ? 11 : failed;
            break;
        case 9:
        case 13:
            if (c <= 3 && c != 1) {
                // The major byte is stored times ten and the next state adds the minor: 03 01
                // gives 31 and 00 02 gives 2, both known versions.
                version[d] = 10 * c;
                ++st;
            } else {
                st = failed;
            }
            break;
        case 10:
            st = known_version(version[d] + c) ? client_hello : failed;
            break;
        case 11:
            st = 12;
            break;
        case 12:
            st = c == 1 ? 13 : failed;
            break;
        case 14:
            st = known_version(version[d] + c) ? server_hello : failed;
            break;
        }
    }
    if (st == failed) {
        finished = true;
        return false;
    }
    const int r = state[l7_received], s = state[l7_sent];
    // A state of zero or more means that direction is still being read, so the verdict waits for
    // it.
    if (r >= 0 || s >= 0)
        return false;
    finished = true;
    const bool as_client = r == server_hello && s == client_hello;
    const bool as_server = r == client_hello && s == server_hello;
    if (!as_client && !as_server)
        return false;
    // The order matters: SPDY is tested before use_srtp, and the plain SSL ids are what remains.
    // The search also finds "spdy/" inside a joined list.
    if (application_protocol.find("spdy/") != std::string::npos)
        id = as_client ? l7_ssl_spdy_c : l7_ssl_spdy_s;
    else if (use_srtp)
        id = l7_rtp;
    else
        id = as_client ? l7_ssl_c : l7_ssl_s;
    return true;
}
