// talk_clients.cpp: recognition and checks of LAN peer records, the table
// of the peers heard, their dead-client sweep and the "talkstat" listing.
// Every field of a record is read only after its length is known to hold
// it; a stored record is the fixed 1420-byte body, never more.
#include "driver/shaping/talk_clients.h"

#include <cstring>

#include "common/digest/crc32.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "driver/control/version_text.h"
#include "driver/measure/estimators.h"

// Decodes peer records from raw little-endian bytes and keeps a table of their senders, keyed by
// IPv4 address. net_talk_is_record and net_talk_crc_right judge a payload; talk_table::read_record
// then checks the record against the port and stores or refuses it. It looks at neither the ident
// nor the CRC, so a caller that needs those checks makes them first. remove_dead and listing work
// from the arrival time, body and error text that read_record leaves in each client.
uint32_t read_le32(const uint8_t* p)
{
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would be
    // shifted into the sign bit.
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint64_t read_le64(const uint8_t* p)
{
    return uint64_t(read_le32(p)) | uint64_t(read_le32(p + 4)) << 32;
}

void write_le32(uint8_t* p, uint32_t v)
{
    // The lowest byte goes first: 0x01020304 is written as 04 03 02 01, which read_le32 turns back
    // into the same number.
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void write_le64(uint8_t* p, uint64_t v)
{
    write_le32(p, uint32_t(v));
    write_le32(p + 4, uint32_t(v >> 32));
}

std::string ipv4_text(uint32_t a)
{
    // The first number printed is the top byte, so the address must be in host order.
    return cl::format("%?.%?.%?.%?", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
}

namespace {

uint16_t read_le16(const uint8_t* p)
{
    return uint16_t(p[0] | p[1] << 8);
}

uint32_t crc_of(const uint8_t* data, uint32_t length)
{
    uint32_t v = cl::crc32_start;
    cl::crc32_update(v, data, length);
    return ~v;
}

}  // namespace

uint64_t talk_client::instance() const
{
    return read_le64(body + talk_off::instance);
}

uint32_t talk_client::sequence() const
{
    return read_le32(body + talk_off::sequence);
}

bool net_talk_crc_right(const uint8_t* payload, uint32_t length)
{
    // The length test comes first because length - 4 would wrap around for a shorter payload. The
    // CRC is taken from the last four bytes and covers everything before them.
    return length >= 4 && crc_of(payload, length - 4) == read_le32(payload + length - 4);
}

void net_talk_set_crc(uint8_t* body)
{
    // The sum covers the body up to the CRC field, so this has to be the last write; changing a
    // field afterwards makes the record fail its check.
    write_le32(body + talk_off::crc, crc_of(body, talk_off::crc));
}

bool net_talk_is_record(const uint8_t* payload, uint32_t length)
{
    // The size test must stay in front, as it guarantees that the ident and length fields lie
    // inside the payload.
    return length >= net_talk_fixed_part && read_le32(payload + talk_off::ident) == net_talk_ident &&
           read_le16(payload + talk_off::length) == length;
}

uint32_t talk_table::live_count() const
{
    uint32_t n = 0;
    // Refused senders stay in the table as well, so this can be less than the table's size.
    for (const auto& [a, c] : clients)
        n += c->live ? 1 : 0;
    return n;
}

// The result argument is handed back unchanged, except that a sender judged to be in a vm or
// bridged turns it to true.
bool talk_table::read_record(const uint8_t* body, uint32_t length, uint32_t sender, uint64_t now_us,
                             bool check_own, bool result, const talk_port_view& port, cl::tracer* trace)
{
    if (length < net_talk_fixed_part)
        return result;
    auto it = clients.find(sender);
    if (it == clients.end()) {
        // A full table ignores new senders, while those already known are still updated.
        if (clients.size() >= max_clients)
            return result;
        auto c = std::make_unique<talk_client>();
        c->address = sender;
        it = clients.emplace(sender, std::move(c)).first;
    }
    talk_client& c = *it->second;
    ++c.received;
    // The first reason is kept until a record is accepted; a live client never gets an error from
    // a bad record.
    auto fail = [&](const std::string& why) {
        if (!c.live && c.error.empty())
            c.error = why;
    };
    const uint16_t structure = read_le16(body + talk_off::structure);
    const uint32_t router = read_le32(body + talk_off::router);
    bool in_subnet = false, own_address = false;
    for (const auto& [address, mask] : port.subnets) {
        // The sender has to share a subnet with at least one of the port's addresses, each
        // compared under its own mask.
        in_subnet |= (sender & mask) == (address & mask);
        own_address |= sender == address;
    }
    bool stored = false;
    if (structure != net_talk_structure) {
        fail(cl::format("unsupported structure version %?", structure));
    } else if (!in_subnet) {
        fail("illegal sender");
    } else if (router != port.router) {
        fail(cl::format("different router %?", ipv4_text(router)));
    } else if (check_own && !port.bridged && !own_address) {
        fail("client is in vm or bridged");
        result = true;
    } else if (length < net_talk_body_size) {
        // Only the fixed part is known to be present up to here; this test is what permits the
        // copy of the full body below.
        fail(cl::format("unsupported packet size %?", length));
    } else {
        const uint64_t instance = read_le64(body + talk_off::instance);
        const uint32_t sequence = read_le32(body + talk_off::sequence);
        // The signed difference survives the wrap of the counter: stored 0xFFFFFFFE and new 1 give
        // -3, a newer record. Stored 5 and new 5 or 3 give 0 or 2, a repetition or a late one.
        // Returning here leaves arrival_us alone, so repetitions do not keep a client alive.
        if (c.live && c.instance() == instance && int32_t(c.sequence() - sequence) >= 0) {
            --c.received;   // a repetition
            return result;
        }
        const uint32_t span = read_le32(body + talk_off::latest_time) - read_le32(body + talk_off::window_start);
        // The record must span at least 0x1F00000, or 32,505,856, of its time units.
        if (span > 0x1EFFFFF) {
            const std::string version = version_to_string(read_le32(body + talk_off::version));
            if (!c.live && c.instance() == 0)
                cl::trace_format(trace, "new talk client %?, v%?\n", ipv4_text(sender), version);
            else if (c.instance() != instance)
                cl::trace_format(trace, "talk client %? restarted, v%?\n", ipv4_text(sender), version);
            c.arrival_us = now_us;
            std::memcpy(c.body, body, net_talk_body_size);
            c.live = true;
            c.error.clear();
            if (read_le64(body + talk_off::echo_instance) == own) {
                // Both times are the low 32 bits of a microsecond clock, so the difference holds
                // across a wrap. Zero is raised to 1 because a delay of 0 stands for "not
                // measured".
                uint32_t e = uint32_t(now_us) - read_le32(body + talk_off::echo_time);
                if (e == 0)
                    e = 1;
                // The new value is averaged with the old: 400 and then 200 give 300. The sum is
                // made in 64 bits so that it cannot overflow.
                c.delay_us = c.delay_us == 0 ? e : uint32_t((uint64_t(e) + c.delay_us) / 2);
                if (net_talk_sender == 3) {
                    net_talk_sender = 2;
                    cl::trace_format(trace, "switching net_talk_sender: from 3 to %?\n", net_talk_sender);
                }
                echo_seen = true;
            }
            stored = true;
        } else {
            fail("timestamps inconsistent");
        }
    }
    // A refused sender that is not live keeps just the fixed part, over a cleared body, and a
    // fresh arrival time. A live one keeps its last good body and old arrival time, so it ages out
    // if only bad records follow.
    if (!stored && !c.live) {
        std::memset(c.body, 0, sizeof c.body);
        std::memcpy(c.body, body, net_talk_fixed_part);
        c.arrival_us = now_us;
    }
    return result;
}

void talk_table::remove_dead(uint64_t now_us, cl::tracer* trace)
{
    for (auto it = clients.begin(); it != clients.end();) {
        const uint64_t age = now_us - it->second->arrival_us;
        // The limit of 33,554,433 microseconds is about 33.6 seconds and applies to refused
        // senders too.
        if (age >= 0x2000001) {
            cl::trace_format(trace, "talk client %? dead for %#,.3? secs\n", ipv4_text(it->first), age / 1000);
            // erase returns the next entry, so the iterator is advanced only in the other branch.
            it = clients.erase(it);
        } else {
            ++it;
        }
    }
}

std::string talk_table::listing(uint64_t now_us, uint32_t sent_blocks, bool sending_on) const
{
    std::string out = "address         received last      version    LL method       shaper ping   \n\n";
    for (const auto& [address, p] : clients) {
        const talk_client& c = *p;
        // The test for zero keeps an unset own instance from matching clients whose stored
        // instance is also 0.
        const std::string who = c.instance() == own && own != 0 ? "me" : ipv4_text(address);
        // Dividing by 100'000 gives tenths of a second: 2,500,000 microseconds become 25, shown as
        // 2.5s.
        const std::string ago = cl::format("%#,.1?s ago", (now_us - c.arrival_us) / 100'000);
        out += cl::format("%-15? %8? %-9? ", who, c.received, ago);
        if (c.live) {
            // Dividing by 100 leaves tenths of a millisecond, so 12,340 microseconds show as
            // 12.3ms; an unmeasured delay stays blank.
            const std::string delay = c.delay_us ? cl::format("%#,.1?ms", c.delay_us / 100) : std::string();
            out += cl::format("%-10? %2? %-17? %? %-6?", version_to_string(read_le32(c.body + talk_off::version)),
                              int(c.body[talk_off::coop]), estimator_method_name(c.body[talk_off::method]),
                              int(c.body[talk_off::reg_kind]), delay);
        } else if (!c.error.empty()) {
            out += cl::format("  error: %?", c.error);
        }
        out += "\n";
    }
    out += cl::format("\nsent blocks: %?\n", sent_blocks);
    if (!sending_on)
        out += "note: net_talk sending is currently switched off\n";
    return out;
}
