// meta_dump.cpp: the metadata dump's lines and the address anonymiser.
#include "driver/analyze/meta_dump.h"

#include <atomic>

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/text/escape_text.h"
#include "common/trace/tracer.h"
#include "driver/classify/lists/program_access.h"
#include "driver/analyze/measure_calls.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/tcp_con.h"
#include "driver/common/udp_con.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/control/global_settings.h"
#include "driver/control/version_text.h"
#include "common/sysinfo/system_registry.h"

namespace {
std::atomic<uint64_t> origin{0};
std::atomic<uint64_t> counter{0};
// The header-written flag of a layer tested without global settings.
alignas(std::atomic_ref<uint32_t>::required_alignment) uint32_t own_header_written = 0;
std::atomic<cl::tracer*> output{nullptr};

cl::tracer* out()
{
    if (cl::tracer* t = output.load())
        return t;
    global_settings* gs = the_global_settings();
    return gs ? &gs->dump_list : nullptr;
}

// The header-written flag: the global settings' one, which the "dump"
// command also clears.
std::atomic_ref<uint32_t> header_written()
{
    global_settings* gs = the_global_settings();
    return std::atomic_ref<uint32_t>(gs ? gs->meta_header_written : own_header_written);
}

std::string base36(uint64_t v)
{
    char digits[16];
    size_t n = sizeof digits;
    do {
        const int d = int(v % 36);
        digits[--n] = char(d < 10 ? '0' + d : 'a' + d - 10);
        v /= 36;
    } while (v);
    return std::string(digits + n, sizeof digits - n);
}

std::string narrow_blanks_to_slash(const std::u16string& w)
{
    std::string s;
    for (char16_t c : w)
        s += c == u' ' ? '/' : c >= 0x20 && c < 0x7F ? char(c) : '?';
    return s;
}

// Texts taken from the network (host names of TLS, HTTP and the like) end a
// line: a control character in them is written as '\\' and three decimal
// digits, as DNS names already are, so that no text can start a line of its
// own.
std::string line_text(const std::string& text)
{
    if (text.empty())
        return "-";
    return cl::escape_bytes(text, [](uint8_t b) { return b >= 0x20 && b != 0x7F; });
}

const char* l7_name(int id)
{
    const char* n = l7_display_name(id);
    return n ? n : "";
}
}  // namespace

void meta_dump_set_origin(uint64_t now_us)
{
    uint64_t expected = 0;
    origin.compare_exchange_strong(expected, now_us - 1000000);
}

uint64_t meta_dump_origin()
{
    return origin.load();
}

uint64_t meta_dump_next_id()
{
    return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

void set_meta_dump_output(cl::tracer* t)
{
    output.store(t);
}

void meta_dump_reset_header()
{
    header_written().store(0);
}

std::string meta_dump_anonymize(ts_analyze& port, const std::string& address, bool ipv6)
{
    auto found = port.meta_map.find(address);
    if (found != port.meta_map.end())
        return found->second;
    if (port.meta_map.size() >= 100 && !port.meta_order.empty()) {
        port.meta_map.erase(port.meta_order.front());
        port.meta_order.pop_front();
    }
    std::string candidate;
    do {
        const uint32_t c = port.meta_counter;
        candidate = ipv6 ? cl::format("[fc00::%x:%x]", c / 65536, c % 65536)
                         : cl::format("10.%u.%u.%u", c / 65536, (c / 256) % 256, c % 256);
        port.meta_counter = c == 16777214 ? 1 : c + 1;
    } while (port.meta_map.count(candidate));
    port.meta_map.emplace(address, candidate);
    std::erase(port.meta_order, address);
    port.meta_order.push_back(address);
    return candidate;
}

namespace {
// The connection's protocol, program and protocol data as its last line
// showed them.
bool meta_dump_unchanged(const xcb_base& con)
{
    return con.meta_l7 == con.l7 && con.meta_program == con.program && con.meta_prot_data == con.prot_data &&
           !con.meta_name.empty();
}

void meta_dump_remember(xcb_base& con)
{
    con.meta_l7 = con.l7;
    con.meta_program = con.program;
    con.meta_prot_data = con.prot_data;
}

// The header line, once per dump before its first connection line, with the
// line values of the port whose connection comes first.
void meta_dump_header_line(const ts_analyze& port)
{
    if (header_written().exchange(1))
        return;
    const keeper_meta_figures f = stat_keeper_meta_figures(port);
    uint32_t major = 0, minor = 0, build = 0;
    cl::system_version_numbers(major, minor, build);
    constexpr uint64_t mib = 1u << 20;
    cl::trace_write(out(), cl::format("\n:=S %? %? %? %? %? %? %? %? %? %?.%?.%? %?\n", product_version_text(),
                                      f.max_tx_raw_ip, f.max_tx_acked_ip, f.max_rx_ip, f.mindelay,
                                      the_global_settings() ? the_global_settings()->driver_data : 0,
                                      f.volrx / mib, f.voltxraw / mib,
                                      f.time_used_authoritative ? f.time_used / 3600 : 0, major, minor, build,
                                      f.method));
}

// A connection's first line gives it its id: the kind letter, the counter in
// base 36 and '=' ("T1=", "U2=").
void meta_dump_name(const ts_analyze& port, xcb_base& con, char kind)
{
    if (!con.meta_name.empty())
        return;
    meta_dump_header_line(port);
    con.meta_name = kind;
    con.meta_name += base36(meta_dump_next_id());
    con.meta_name += '=';
}
}  // namespace

void meta_dump_udp_con_line(ts_analyze& port, udp_con& con, bool forced)
{
    if (!forced && meta_dump_unchanged(con))
        return;
    meta_dump_name(port, con, 'U');
    const std::string local = meta_dump_anonymize(port, address_text(con.local, false), !is_v4_mapped(con.local));
    cl::trace_write(out(), cl::format(":=%? udp_%?:%?_%#?:%? %? 0 0 0 %? %? %?\n", con.meta_name, local,
                                      con.local_port, cl::dual_ip_adr{con.remote}, con.remote_port,
                                      con.created_us - meta_dump_origin(),
                                      narrow_blanks_to_slash(analysis_program_name(con.program)),
                                      l7_name(con.l7_id()), line_text(con.prot_data)));
    meta_dump_remember(con);
}

void meta_dump_tcp_con_line(ts_analyze& port, tcp_con& con, bool forced)
{
    if (!forced && meta_dump_unchanged(con))
        return;
    meta_dump_name(port, con, 'T');
    const std::string local = meta_dump_anonymize(port, address_text(con.local, false), !is_v4_mapped(con.local));
    // A side whose SYN has not been seen announced nothing.
    const uint32_t remote_mss = con.rx.syn ? con.rx.mss : 1460;
    const uint32_t local_mss = con.tx.syn ? con.tx.mss : 1460;
    cl::trace_write(out(), cl::format(":=%? tcp_%?:%?_%#?:%? %? %? %? %x %? %? %?\n", con.meta_name, local,
                                      con.local_port, cl::dual_ip_adr{con.remote}, con.remote_port,
                                      con.created_us - meta_dump_origin(), remote_mss, local_mss,
                                      con.rx.ecn && con.tx.ecn ? 1 : 0,
                                      narrow_blanks_to_slash(analysis_program_name(con.program)),
                                      l7_name(con.l7_id()), line_text(con.prot_data)));
    meta_dump_remember(con);
}

void meta_dump_packet_line(const ts_info& info, const xcb_base& con, uint8_t tcp_flags)
{
    if (con.meta_name.empty())
        return;
    uint32_t payload = 0;
    if (con.is_tcp()) {
        const uint32_t th = info.entry.parse.tcp_header_length();
        payload = info.entry.parse.transport_length > th ? info.entry.parse.transport_length - th : 0;
    } else if (info.entry.parse.transport_header) {
        const uint32_t u = cl::get_be16(info.entry.parse.transport_header + 4);
        payload = u >= 8 ? u - 8 : 0;
    }
    std::string line = info.received() ? ":=rx " : ":=tx ";
    line += con.meta_name;
    line += ' ';
    line += std::to_string(info.ip_len - payload);
    line += ' ';
    line += std::to_string(payload);
    line += ' ';
    line += std::to_string(info.time_us - meta_dump_origin());
    line += ' ';
    line += char('0' + 2 * ((tcp_flags >> 5) & 1) + ((tcp_flags >> 3) & 1));
    line += '\n';
    cl::trace_write(out(), line);
}

void meta_dump_end(xcb_base& con, uint64_t now_us)
{
    if (con.meta_closed)
        return;
    con.meta_closed = 1;
    if (!con.meta_name.empty())
        cl::trace_write(out(), cl::format(":=%? X %u\n", con.meta_name, now_us - meta_dump_origin()));
}
