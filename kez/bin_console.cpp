// bin_console.cpp: the console tool's binary requests: the hello request,
// and the driver's connection table printed as a text table, once or every
// second.
#include "kez/bin_console.h"

#include <chrono>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "common/format/format.h"
#include "common/table/text_table.h"
#include "common/text/escape_text.h"
#include "kez/conn_snapshot.h"

#include "common/drvcall/bin_command.h"
#include "common/trace/tracer.h"
#include "kez/hex_dump.h"

namespace kez {

namespace {
// Sends binary requests to the driver as a few 32-bit words and prints what comes back through the
// message tracer. The hello request is a single exchange whose payload shows only as a hex dump.
// The connection listing fetches the table, overwrites the clock in the reply with local time,
// lets the decoder merge the reply into a map, and lays the map out as rows. The map lives as long
// as the call and carries over between passes, so connections that have ended stay in the listing.
constexpr uint32_t hello_reply_room = 4096;
}  // namespace

int bin_nop(win::handle device, bool hex, bool time)
{
    const uint32_t words[] = {cl::bin_request_magic, cl::bin_request_version, cl::bin_all_ports,
                              cl::bin_request_hello};
    uint8_t request[sizeof words];
    std::memcpy(request, words, sizeof words);   // little-endian words, as the host keeps them
    std::vector<uint8_t> reply(hello_reply_room);
    uint32_t received = 0;
    const uint32_t error =
        cl::ioctl_bin_command(device, cl::bin_command_ioctl, request, sizeof request, reply, received, time, true);
    if (hex)
        cl::trace_write(&cl::msg_tracer, hex_dump(reply.data(), received));
    return error != 0 ? 1 : 0;
}

namespace {

// Bytes for a whole reply: after the 64-byte header this holds at most 2340 records of 112 bytes,
// fewer once strings follow them.
constexpr uint32_t connection_table_room = 0x40000;

std::string endpoint(const uint8_t (&address)[16], uint16_t port)
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), address, 16);
    return cl::format("%#?:%?", a, port);
}

std::u16string widen(const std::string& s)
{
    // Each char becomes one code unit with no decoding, so this suits only ASCII, such as the
    // numbers and addresses of the table; host and data go through add_cell_str instead.
    return std::u16string(s.begin(), s.end());
}

std::string table_text(const connection_map& map, uint64_t now)
{
    cl::text_table t;
    const char* const titles[] = {"id",     "prot",   "local",  "remote", "hostname", "l7-prot", "rx vol", "tx vol",
                                  "rx cps", "tx cps", "time",   "rtt",    "program",  "class",   "data"};
    const bool right[] = {true, false, false, false, false, true, true, true, true, true, true, true, false, false,
                          false};
    for (size_t i = 0; i < std::size(titles); ++i) {
        t.add_cell_str(titles[i]);
        // Acts on the column of the cell just added, so it has to follow add_cell_str.
        if (right[i])
            t.set_align(cl::text_table::current_column, 'r');
    }
    for (const auto& [id, e] : map) {
        t.new_row();
        t.add_cell(widen(std::to_string(e.id)));
        t.add_cell(e.tcp ? u"tcp" : u"udp");
        t.add_cell(widen(endpoint(e.local, e.local_port)));
        t.add_cell(widen(endpoint(e.remote, e.remote_port)));
        t.add_cell_str(e.host);
        t.add_cell(widen(std::to_string(e.l7)));
        t.add_cell(widen(std::to_string(e.rx_bytes)));
        t.add_cell(widen(std::to_string(e.tx_bytes)));
        t.add_cell(widen(std::to_string(e.rx_rate)));
        t.add_cell(widen(std::to_string(e.tx_rate)));
        // A start later than now would wrap the unsigned difference to a huge span, so it shows as
        // 0.
        t.add_cell(widen(format_time_span(now > e.start ? now - e.start : 0)));
        t.add_cell(widen(cl::format("%#,.3?", e.rtt_us)));
        t.add_cell(cl::program_name_text(e.program));
        // The star marks a class that differs from the base class.
        t.add_cell(e.cls != e.base_cls ? e.cls + u"*" : e.cls);
        t.add_cell_str(e.data);
    }
    return t.format_ansi();
}

}  // namespace

int print_bin_cons(win::handle device, bool ever, bool hex, bool time)
{
    connection_map map;
    while (true) {
        // An observer: the service's readers keep every final record and
        // changed mark. Every pass asks for the whole table; a connection
        // that is no longer listed is marked closed by the decoder.
        const uint32_t words[] = {cl::bin_request_magic, cl::bin_request_version, cl::bin_all_ports,
                                  cl::bin_request_connections, cl::bin_select_observer};
        uint8_t request[sizeof words];
        std::memcpy(request, words, sizeof words);
        std::vector<uint8_t> reply(connection_table_room);
        uint32_t received = 0;
        const uint32_t error = cl::ioctl_bin_command(device, cl::bin_command_ioctl, request, sizeof request, reply,
                                                     received, time, true);
        // Comes before the clock is overwritten below, so the dump shows the reply as received.
        if (hex)
            cl::trace_write(&cl::msg_tracer, hex_dump(reply.data(), received));
        if (error != 0) {
            cl::trace_write(&cl::msg_tracer, cl::format("error %?\n", error));
        } else {
            const uint64_t now = uint64_t(std::time(nullptr));
            uint32_t magic = 0, version = 0;
            if (received >= 64) {
                std::memcpy(&magic, reply.data(), 4);
                std::memcpy(&version, reply.data() + 4, 4);
            }
            if (magic == 0xF3BCC908 && version == 1) {
                // The ages are measured against this machine's clock.
                uint64_t clock_word;
                std::memcpy(&clock_word, reply.data() + 56, 8);
                // Bit 0 is a flag that the decoder reads, and the seconds sit above it: now = 1000
                // with the flag set gives 2001, which decodes to 1000 and 1. The decoder then
                // derives start times from the same now that table_text subtracts them from.
                clock_word = (now << 1) | (clock_word & 1);
                std::memcpy(reply.data() + 56, &clock_word, 8);
            }
            // A refused reply leaves the map alone, so the table then repeats the state of the
            // pass before.
            decode_connection_snapshot(map, std::span<const uint8_t>(reply.data(), received), false);
            if (!map.empty())
                cl::trace_write(&cl::msg_tracer, table_text(map, now));
        }
        // With ever, a failed call is only reported and the next pass tries again.
        if (!ever)
            return error != 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
}

}  // namespace kez
