// rtp.cpp: RTP header checks and sequence tracking, RTCP compound checks,
// reports, goodbyes and the SDES trace.
#include "driver/classify/l7/rtp.h"

#include <string>

#include "common/format/tformat.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"

namespace {
// Checks whether datagrams have the form of RTP or RTCP and keeps a record for each SSRC in a
// shared table. rtp_check tests the header and passes the packet to update, which follows the
// sequence numbers and decides whether to accept it. rtcp_parse tests a whole compound before it
// applies the reports and goodbyes. The two meet in the table: a report releases its source from
// probation, and a strict rtp_check accepts only sources that are already there.
uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}
uint32_t be32(const uint8_t* p)
{
    return be16(p) << 16 | be16(p + 2);
}

// Above any 16-bit sequence number, so it can never equal one and means that no jump is pending.
constexpr uint32_t no_bad_seq = 65537;
constexpr uint32_t max_dropout = 3000;
constexpr uint32_t max_misorder = 100;
constexpr uint32_t seq_mod = 65536;
}  // namespace

rtp_source& rtp_source_table::find_or_add(uint32_t ssrc)
{
    auto [at, inserted] = sources.try_emplace(ssrc);
    if (inserted && trace)
        cl::trace_format(out, "RTP: New source found: %x\n", ssrc);
    return at->second;
}

bool rtp_source_table::update(rtp_source& s, const uint8_t* header, uint32_t length, uint32_t time)
{
    const uint32_t seq = be16(header + 2);
    const auto count = [&] {
        ++s.received;
        s.bytes += length;
        s.last_rtp_timestamp = be32(header + 4);
        s.last_rtp_time = time;
    };
    // A first_time of zero means not yet set. Packets that update refuses do not get here and
    // leave the times alone.
    const auto stamp = [&] {
        if (s.first_time == 0)
            s.first_time = time;
        s.last_time = time;
        return true;
    };
    if (!s.initialised) {
        s.initialised = true;
        s.max_seq = (seq + seq_mod - 1) % seq_mod;
        s.base_seq = seq;
        // A source already known from RTCP skips probation. The flag is needed because this block
        // would otherwise overwrite the zero that rtcp_parse stored before any RTP came.
        s.probation = s.rtcp_seen ? 0 : 2;
        s.bad_seq = no_bad_seq;
        s.cycles = 0;
        s.received = 0;
        s.bytes = 0;
        return stamp();
    }
    // The distance is taken modulo 65536, so it survives the wrap: from 65535 to 2 it is 3.
    const uint32_t udelta = (seq - s.max_seq) % seq_mod;
    if (s.probation) {
        s.max_seq = seq;
        // After a first packet 100, max_seq is 99. Packet 101 is then 2 ahead, sets probation to 1
        // and is refused; 102 is 1 ahead, ends probation and becomes the new base.
        if (udelta != 1) {
            s.probation = 1;
            return false;
        }
        if (--s.probation)
            return false;
        s.base_seq = seq;
        s.cycles = 0;
        s.bad_seq = no_bad_seq;
        s.received = 1;
        s.bytes = length;
        return stamp();
    }
    if (udelta < max_dropout) {
        // A small step forward to a lower number means the 16-bit counter wrapped, so cycles grows
        // by 65536. A repeat of max_seq has distance 0 and is counted in this branch too.
        if (seq < s.max_seq)
            s.cycles += int32_t(seq_mod);
        s.max_seq = seq;
        count();
    } else if (udelta <= seq_mod - max_misorder) {
        // A big jump is refused once and the number after it remembered. With max_seq 100, packet
        // 5000 is refused and sets bad_seq to 5001; if 5001 follows, counting starts afresh there.
        if (seq != s.bad_seq) {
            s.bad_seq = (seq + 1) % seq_mod;
            return false;
        }
        // Two packets in sequence after a jump: the other side restarted.
        s.base_seq = seq;
        s.max_seq = seq;
        s.cycles = 0;
        s.received = 0;
        s.bytes = 0;
        s.bad_seq = no_bad_seq;
        count();
    } else {
        // The distance is above 65436 here, so the packet is 1 to 99 behind; max_seq stays where
        // it is.
        count();   // a duplicate or reordered packet
    }
    return stamp();
}

bool rtp_source_table::rtp_check(const uint8_t* p, uint32_t length, uint32_t time, bool strict)
{
    // 200 and 201 in the second byte are RTCP sender and receiver reports, which share the version
    // bits with RTP.
    if (length < 12 || (p[0] >> 6) != 2 || p[1] == 200 || p[1] == 201)
        return false;
    // With the padding bit set, the last byte holds the padding count, which must be smaller than
    // what follows the 12-byte header.
    if ((p[0] & 0x20) && !(p[length - 1] < length - 12))
        return false;
    const uint32_t cc = p[0] & 0x0F;
    if (!(12 + 4 * cc < length))
        return false;
    // The extension has a 4-byte header behind the CSRC list, and its length field counts the
    // words after that. With no CSRCs and 2 words, at least 24 bytes are needed.
    if (p[0] & 0x10) {
        if (length < 16 + 4 * cc)
            return false;
        const uint32_t words = be16(p + 14 + 4 * cc);
        if (length < 12 + 4 * cc + 4 * (words + 1))
            return false;
    }
    const uint32_t ssrc = be32(p + 8);
    // The loose check adds an unknown source even if update then refuses the packet; the strict
    // one never adds.
    if (!strict)
        return update(find_or_add(ssrc), p, length, time);
    auto at = sources.find(ssrc);
    return at != sources.end() && update(at->second, p, length, time);
}

bool rtp_source_table::rtcp_parse(const uint8_t* p, uint32_t length, uint32_t time)
{
    if (length == 0 || length % 4 != 0)
        return false;
    // Check the whole compound before acting on any of it.
    for (uint32_t at = 0; at < length;) {
        if (length - at < 4 || (p[at] >> 6) != 2)
            return false;
        const uint32_t type = p[at + 1];
        const uint32_t words = be16(p + at + 2);
        // The compound must open with a report that has a body, which guarantees that the second
        // pass finds a sender.
        if (at == 0 && ((type != 200 && type != 201) || words == 0))
            return false;
        const uint32_t size = (words + 1) * 4;
        // A goodbye must have room for the sources it counts, 12 bytes for two, because the second
        // pass reads them without a further test.
        if (type == 203 && size < 4 + 4 * uint32_t(p[at] & 0x1F))
            return false;
        if (size > length - at)
            return false;
        at += size;
    }
    uint32_t sender = 0;
    bool bye_seen = false;
    uint32_t last_bye = 0;
    for (uint32_t at = 0; at < length;) {
        const uint8_t* packet = p + at;
        const uint32_t type = packet[1];
        const uint32_t count = packet[0] & 0x1F;
        const uint32_t words = be16(packet + 2);
        const uint32_t size = (words + 1) * 4;
        if ((type == 200 || type == 201) && size >= 8) {
            // A report after the first may be a bare header (length word 0):
            // it names no sender.
            sender = be32(packet + 4);
            if (trace)
                cl::trace_format(out, type == 200 ? "RTP: SR, ssrc=%x, RC=%?\n" : "RTP: RR, ssrc=%x, RC=%?\n", sender,
                                 count);
        } else if (type == 202) {
            if (trace) {
                cl::trace_format(out, "RTP: SDES, ssrc=%x, SC=%?\n", sender, count);
                sdes_print(packet + 4, words * 4, count);
            }
        } else if (type == 203) {
            for (uint32_t i = 0; i < count; ++i) {
                last_bye = be32(packet + 4 + 4 * i);
                bye_seen = true;
                sources.erase(last_bye);
                if (trace)
                    cl::trace_format(out, "RTP: BYE, source deleted: %x\n", last_bye);
            }
        }
        at += size;
    }
    // When the sender itself was the last to say goodbye, going on would make find_or_add create
    // the source just deleted.
    if (bye_seen && last_bye == sender)
        return true;
    rtp_source& s = find_or_add(sender);
    ++s.rtcp_packets;
    s.rtcp_bytes += length;
    if (s.first_time == 0)
        s.first_time = time;
    s.last_time = time;
    s.rtcp_seen = true;
    s.probation = 0;
    return true;
}

void rtp_source_table::sdes_print(const uint8_t* body, uint32_t length, uint32_t chunks)
{
    static const char* const item_names[] = {"", "CNAME", "NAME", "EMAIL", "PHONE", "LOC", "TOOL", "NOTE", "PRIV"};
    uint32_t at = 0;
    // at never exceeds length here, so the difference cannot wrap; more than 3 bytes must remain
    // for the chunk's SSRC.
    for (uint32_t chunk = 0; chunk < chunks && length - at > 3; ++chunk) {
        cl::trace_format(out, "RTP:   Chunk: %x\n", be32(body + at));
        at += 4;
        for (;;) {
            if (at >= length)
                return;
            const uint8_t type = body[at];
            if (type == 0)
                break;
            // An item needs its type and length bytes and its whole text inside the body;
            // otherwise the trace stops there.
            if (length - at < 2 || body[at + 1] > length - at - 2)
                return;
            const uint8_t n = body[at + 1];
            const std::u16string text =
                cl::to_wide(std::string(reinterpret_cast<const char*>(body + at + 2), n));
            // The table covers types up to 8; a higher one is shown by number, such as "#9".
            std::string name = type <= 8 ? item_names[type] : "#";
            if (type > 8)
                name += std::to_string(type);
            cl::trace_format(out, "RTP:      Item %? (%?) [%?]\n", name, n, text);
            at += 2 + n;
        }
        // The zero type byte, then padding to the next 32-bit boundary.
        at = (at + 1 + 3) & ~3u;
        // A zero byte at offset 10 leads to 12, and one at 12 leads to 16, since the zero itself
        // takes up a byte.
        if (at > length)
            return;
    }
}
