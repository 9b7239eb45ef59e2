// l7_tcp_steps.cpp: SSH, Telnet, BitTorrent, eDonkey, Gnutella, Fasttrack,
// Direct Connect and RTMP recognised from the first bytes of a connection.
#include "driver/classify/l7/l7_tcp_steps.h"

#include <algorithm>
#include <cstring>

#include "driver/classify/l7/l7_protocols.h"

namespace {
// Each step here is a small state machine that takes payload chunks in arrival order and keeps its
// position between calls, so a signature may be split anywhere. It returns true with id set on a
// match, and sets finished both then and when a match is ruled out. SSH and eDonkey can decide
// from one direction, Telnet, Gnutella, Direct Connect and RTMP weigh both, and BitTorrent and
// Fasttrack ignore the direction. No detect tests finished on entry, so the caller has to stop
// feeding a step once it is set.
constexpr char bittorrent_text[] = "\x13"
                                   "BITTORRENT PROTOCOL";
// The byte 0x13 is 19, the length of the text after it, and 1 + 19 makes 20. The literal is in two
// pieces because the hex escape would otherwise take the B as a further digit.
constexpr int bittorrent_size = 20;
constexpr char gnutella_connect[] = "GNUTELLA CONNECT/";

bool in_list(uint8_t v, std::initializer_list<uint8_t> list)
{
    return std::find(list.begin(), list.end(), v) != list.end();
}

// eDonkey opcode sets of the first packet that decides.
bool in_set_x(uint8_t op)
{
    return in_list(op, {0x01, 0x02, 0x40, 0x60, 0x61, 0x81, 0x82, 0x85, 0x86, 0x87}) || (op >= 0x90 && op <= 0xA0);
}
bool in_set_y(uint8_t op)
{
    return op >= 0x46 && op <= 0x61 && op != 0x5A;
}
bool in_set_z(uint8_t op)
{
    return in_list(op, {0x05, 0x14, 0x15, 0x16, 0x18, 0x19, 0x1A, 0x1C, 0x21, 0x38}) ||
           (op >= 0x32 && op <= 0x36) || (op >= 0x40 && op <= 0x43);
}
}  // namespace

int l7_bittorrent_match(int& position, const uint8_t* data, uint32_t length)
{
    // position belongs to the caller and has to start at 0. Bytes after the twentieth are not
    // looked at, so a longer chunk still matches.
    for (uint32_t i = 0; i < length && position < bittorrent_size; ++i, ++position)
        if (l7_upper(data[i]) != uint8_t(bittorrent_text[position]))
            return -1;
    return position == bittorrent_size ? 1 : 0;
}

bool l7_ssh_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    int& st = state[direction & 1];
    // The state is the number of bytes accepted: "SSH-2.0" brings it to 7, and whatever follows is
    // ignored. A mismatch makes it -1, which stops this direction for good.
    for (uint32_t i = 0; i < length && i < 7 && st >= 0 && st < 7; ++i) {
        const uint8_t c = l7_upper(data[i]);
        bool ok = false;
        switch (st) {
        case 0: case 1: ok = c == 'S'; break;
        case 2: ok = c == 'H'; break;
        case 3: ok = c == '-'; break;
        case 4: ok = c == '1' || c == '2'; break;
        case 5: ok = c == '.'; break;
        default: ok = l7_is_digit(c); break;
        }
        st = ok ? st + 1 : -1;
    }
    if (state[0] == 7 || state[1] == 7) {
        finished = true;
        id = l7_ssh;
        return true;
    }
    // One direction that fails is not enough to give up, because the other may still bring the
    // whole banner.
    if (state[0] < 0 && state[1] < 0)
        finished = true;
    return false;
}

bool l7_telnet_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    int& st = state[direction & 1];
    for (uint32_t i = 0; i < length && i < 8 && st >= 0 && st < 8; ++i) {
        const uint8_t c = data[i];
        const int pos = st % 3;   // 0 IAC, 1 command, 2 option
        const bool ok = pos == 0 ? c == 0xFF : pos == 1 ? c >= 0xFB && c <= 0xFE : true;
        if (ok)
            ++st;
        else
            st = st >= 6 ? -2 : -1;   // broke after two full commands, or earlier
    }
    const auto complete = [](int s) { return s == 8; };
    if (state[0] == -1 || state[1] == -1 || (state[0] == -2 && state[1] == -2)) {
        finished = true;
        return false;
    }
    for (int d = 0; d < 2; ++d) {
        const int other = state[1 - d];
        // One direction needs all 8 bytes, while the other may have stopped after two commands or
        // be 5 bytes in, that is one command and the start of a second. With fewer the step waits
        // for more data.
        if (complete(state[d]) && (complete(other) || other == -2 || other >= 5)) {
            finished = true;
            id = l7_telnet;
            return true;
        }
    }
    return false;
}

bool l7_bittorrent_step::detect(int, const uint8_t* data, uint32_t length)
{
    const int r = l7_bittorrent_match(position, data, length);
    if (r == 0)
        return false;
    finished = true;
    if (r < 0)
        return false;
    id = l7_torrent;
    return true;
}

bool l7_edonkey_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    side& s = sides[direction & 1];
    uint32_t i = 0;
    while (i < length) {
        // Skipped bytes may span several chunks; the rest of the count stays in skip for the next
        // call.
        if (s.skip > 0) {
            const uint32_t n = uint32_t(std::min<int64_t>(s.skip, length - i));
            s.skip -= n;
            i += n;
            continue;
        }
        const uint8_t c = data[i++];
        if (s.protocol == 0xFF) {
            if (c != 0xE3 && c != 0xC5 && c != 0xD4) {
                finished = true;
                return false;
            }
            s.protocol = c;
            s.packet_length = 0;
            s.length_bytes = 0;
            continue;
        }
        if (s.length_bytes < 4) {
            // The length arrives low byte first: 4A 00 00 00 gives 74.
            s.packet_length |= uint32_t(c) << (8 * s.length_bytes++);
            continue;
        }
        // The opcode: a first hello is skipped, the first other packet decides.
        const bool e3 = s.protocol == 0xE3 || s.protocol == 0xD4;
        if (e3 && c == 0x01 && !s.hello_skipped) {
            if (s.packet_length > 8192) {
                finished = true;
                return false;
            }
            s.hello_skipped = true;
            // The length counts the opcode just read, so a hello of 74 leaves 73 bytes to skip.
            // Setting protocol back to 0xFF makes the next byte start a new packet.
            s.skip = int64_t(s.packet_length) - 1;
            s.protocol = 0xFF;
            continue;
        }
        finished = true;
        if (s.protocol == 0xC5 && c <= 0xA0 && in_set_x(c))
            id = l7_e2k_cc;
        else if (e3 && in_set_y(c))
            id = l7_e2k_cc;
        else if (e3 && c <= 0x43 && in_set_z(c))
            id = direction == l7_sent ? l7_e2k_s : l7_e2k_c;
        else
            return false;
        return true;
    }
    return false;
}

bool l7_gnutella_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    const int d = direction & 1;
    int& pos = position[d];
    for (uint32_t i = 0; i < length && result[d] == 0; ++i) {
        const uint8_t c = l7_upper(data[i]);
        // Request and response share the first 8 letters; position 8 tells them apart, a space
        // leading on to CONNECT and a slash ending as a response.
        if (pos == 8 && c == '/')
            result[d] = 2;   // "GNUTELLA/": a response
        else if (c != uint8_t(gnutella_connect[pos]))
            result[d] = -1;
        else if (++pos == int(sizeof gnutella_connect - 1))
            result[d] = 1;
    }
    if (result[0] < 0 || result[1] < 0) {
        finished = true;
        return false;
    }
    if (result[0] && result[1]) {
        finished = true;
        // A match takes a request one way and a response the other way; two of the same kind end
        // the step.
        if (result[0] == result[1])
            return false;
        id = l7_gnutella;
        return true;
    }
    return false;
}

bool l7_fasttrack_step::detect(int, const uint8_t* data, uint32_t length)
{
    // 0 to 4: "GIVE "; from 5: digits so far + 5.
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = l7_upper(data[i]);
        if (state < 5) {
            if (c != uint8_t("GIVE "[state])) {
                finished = true;
                return false;
            }
            ++state;
        } else if (c == '\r') {
            finished = true;
            id = l7_fasttrack;
            // state is 5 plus the digits read, so ten digits reach 15 and an eleventh ends the
            // step.
            return true;
        } else if (!l7_is_digit(c) || ++state > 15) {
            finished = true;
            return false;
        }
    }
    return false;
}

bool l7_direct_connect_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    enum { lock = 1, key = 2, nick = 3, command = 4 };
    static const char* const words[] = {nullptr, "LOCK", "KEY", "MYNICK"};
    side& s = sides[direction & 1];
    for (uint32_t i = 0; i < length && s.result == 0; ++i) {
        const uint8_t c = l7_upper(data[i]);
        const int pos = s.state++;   // position in the stream
        if (pos == 0) {
            if (c != '$')
                s.result = -1;
            continue;
        }
        // The first letter fixes the kind for good, so a word that starts with L, K or M but is
        // not LOCK, KEY or MYNICK fails instead of counting as a command: "$MyINFO" breaks at its
        // I.
        if (pos == 1)
            s.kind = c == 'L' ? lock : c == 'K' ? key : c == 'M' ? nick : command;
        const int at = pos - 1;   // position in the word
        if (s.kind != command) {
            const char* word = words[s.kind];
            const int n = int(std::strlen(word));
            if (at < n)
                s.result = c == uint8_t(word[at]) ? 0 : -1;
            else
                s.result = c == ' ' ? s.kind : -1;
            continue;
        }
        // A command is 1 to 31 letters closed by a space; "$ " fails because at is still 0.
        if (c == ' ')
            s.result = at > 0 ? command : -1;
        else if (!l7_is_letter(c) || at >= 31)
            s.result = -1;
    }
    const int r = sides[l7_received].result, t = sides[l7_sent].result;
    if (r < 0 || t < 0) {
        finished = true;
        return false;
    }
    if (!r || !t)
        return false;
    finished = true;
    // The end that sends LOCK is the server, so receiving it makes this PC the client. Two MYNICK
    // words mean two clients, and other pairs give no id.
    if (r == lock && (t == key || t == command))
        id = l7_dc_c;
    else if (t == lock && (r == key || r == command))
        id = l7_dc_s;
    else if (r == nick && t == nick)
        id = l7_dc_cc;
    else
        return false;
    return true;
}

bool l7_rtmp_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    // Byte totals for each run of chunks in one direction: 1537 from the side that opens, then
    // 3073 from the other.
    static constexpr int64_t expected[3] = {1537, 3073, 1536};
    if (direction != last_direction) {
        last_direction = direction;
        if (++phase == 0)
            initiator = direction;
        // The second total can grow until the direction turns again, so the decision waits for the
        // first chunk of the third run. Whoever sent the first run is the client.
        if (phase == 2) {
            // The client's and the server's first handshake parts are complete.
            finished = true;
            if (counts[0] != expected[0] || counts[1] != expected[1])
                return false;
            if (first_bytes[0].size() > 8 && first_bytes[1].size() > 8 && first_bytes[0][0] == 3 &&
                first_bytes[1][0] == 3) {
                id = initiator == l7_sent ? l7_rtmp_c : l7_rtmp_s;
                return true;
            }
            return false;
        }
    }
    counts[phase] += length;
    if (first_bytes[phase].size() < 9)
        first_bytes[phase].append(reinterpret_cast<const char*>(data), std::min<uint32_t>(length, 9));
    // A run that has closed can no longer reach its total, and the current one must not pass its
    // own, so either case ends the step before the third run.
    for (int p = 0; p < phase; ++p)
        if (counts[p] != expected[p])
            finished = true;
    if (counts[phase] > expected[phase])
        finished = true;
    return false;
}
