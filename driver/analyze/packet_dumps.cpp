// packet_dumps.cpp: the packet renderer of the dumps, the log-line writers
// and the per-connection dump files of UDP connections.
#include "driver/analyze/packet_dumps.h"

#include <memory>

#include "common/format/format.h"
#include "common/packet/dump.h"
#include "common/text/escape_text.h"
#include "common/timer/passive_timer.h"
#include "common/trace/file_trace.h"
#include "common/trace/tracer.h"
#include "driver/classify/lists/program_access.h"
#include "driver/common/tcp_con.h"
#include "driver/analyze/tcp_con_print.h"
#include "common/trace/string_trace.h"
#include "driver/analyze/ts_analyze.h"
#include "driver/common/udp_con.h"
#include "driver/classify/l7/l7_protocols.h"
#include "driver/control/driver_statics.h"
#include "driver/control/global_settings.h"

namespace {

// The dump's checksum findings are the entry's offload flags moved down one
// bit (IP: 0 failed, 1 good, 2 not checked; transport likewise in bits 2-3);
// a large send or coalesced receive (bit 0), whose length fields the adapter
// fills, asks the dump to take lengths from the data (bit 4).
uint32_t checksum_state_of(const ts_info& info)
{
    const uint8_t f = info.entry.offload_flags;
    // For example, flags 0x0B (binary 01011) give 0x05 from the upper bits, IP good and transport
    // good, and 0x10 from bit 0, so the state is 0x15.
    return (uint32_t(f >> 1) & 0x0F) | (uint32_t(f & 1) << 4);
}

// Copies the packet from the byte offset on into the dump buffer (at most
// its capacity); the reader's position is kept.
void capture(cl::dump_buffer& b, cl::transfer_block& packet, uint32_t from)
{
    const uint32_t saved = packet.position();
    packet.set_pos(from);
    b.captured = 0;
    // A packet may lie in several spans, so the copy goes on span by span. Each request is limited
    // to the room left, which keeps the memcpy inside the buffer whatever the packet's size.
    while (b.captured < cl::dump_buffer::capacity) {
        const cl::mem_span s = packet.next_span(cl::dump_buffer::capacity - b.captured);
        // An empty span means the packet ended before the buffer was full; without this exit the
        // loop would not end for a short packet.
        if (s.length == 0)
            break;
        std::memcpy(b.packet + b.captured, s.data, s.length);
        b.captured += s.length;
    }
    packet.set_pos(saved);
}

// Callers pass the switches already masked for their case: the undirected writer passes both, the
// directed one clears the switch of the other direction. Without global settings nothing is
// logged.
bool dump_log_on(bool incoming_switch, bool outgoing_switch)
{
    const global_settings* gs = the_global_settings();
    return gs && !gs->dump_wshark && (incoming_switch || outgoing_switch);
}

// An IPv6 text contains colons, which plain_file_name refuses, so they are replaced before the
// name is built: fe80::1 becomes fe80..1.
std::string dotted(const ip16& a)
{
    std::string s = address_text(a, false);
    for (char& c : s)
        if (c == ':')
            c = '.';
    return s;
}

// File names made from packet data stay plain names: address digits, dots,
// the separators of the pattern; nothing that could name another folder.
bool plain_file_name(const std::string& name)
{
    for (char c : name) {
        // Letters are needed for the protocol prefix, hexadecimal address digits and the
        // extension. Slashes, backslashes, colons and spaces all fail here.
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
                        c == '-' || c == '@';
        if (!ok)
            return false;
    }
    return !name.empty();
}

// Hands a file sink over for closing: its flush job writes the rest and
// destroys it at PASSIVE_LEVEL; without a running timer it is closed now.
void close_file_sink(cl::file_trace* sink)
{
    cl::passive_timer* timer = slow_timer();
    // Either way the caller gives up ownership. The sink must already be out of every tracer list
    // and must not be touched after this call.
    if (timer && timer->is_open())
        sink->close_after_flush(true);
    else
        delete sink;
}

}  // namespace

bool dump_switch_ip_packets()
{
    const global_settings* gs = the_global_settings();
    // The settings field dump_ipv4 holds the switch that the analysis variables call
    // dump_ip_packets; dump_ipv6 and dump_ip_datagrams pair up the same way in the next function.
    return gs ? gs->dump_ipv4 : the_analysis_vars().dump_ip_packets;
}

bool dump_switch_ip_datagrams()
{
    const global_settings* gs = the_global_settings();
    return gs ? gs->dump_ipv6 : the_analysis_vars().dump_ip_datagrams;
}

bool dump_switch_meta()
{
    const global_settings* gs = the_global_settings();
    return gs ? gs->meta_active : the_analysis_vars().dump_meta;
}

cl::tracer* dump_tracer_list()
{
    global_settings* gs = the_global_settings();
    // The list is a member of the settings object, so callers borrow it and must not free it.
    return gs ? &gs->dump_list : nullptr;
}

void packet_trace_dump(const ts_info& info, cl::tracer* out, uint32_t extra_flags, const char* prefix)
{
    if (!out || !info.packet)
        return;
    std::unique_ptr<cl::dump_buffer> b = cl::dump_buffer_new();
    if (!b)
        return;
    // Offset 0 keeps the link header in the copy, which the dump_link_ethernet flag below relies
    // on. The per-connection dumps start behind that header instead.
    capture(*b, *info.packet, 0);
    b->checksum_state = checksum_state_of(info);
    const global_settings* gs = the_global_settings();
    // The flags are only ever combined with OR, so extra_flags can add options but cannot switch
    // off one set globally.
    const uint32_t flags = (info.received() ? cl::dump_rx : 0) | (gs ? gs->dump_option_bits : 0) | extra_flags |
                           cl::dump_empty_line | cl::dump_time_us | cl::dump_link_ethernet;
    std::string text;
    const uint64_t time = info.time_us;
    cl::packet_dump(*b, text, flags, prefix, &time);
    cl::trace_write(out, text);
}

void dump_log_write(std::string_view text)
{
    const global_settings* gs = the_global_settings();
    // The settings pointer is tested first because the switches are read from it before
    // dump_log_on makes its own check.
    if (gs && dump_log_on(gs->dump_port_rx, gs->dump_port_tx))
        cl::trace_write(dump_tracer_list(), text);
}

void dump_log_write_dir(bool incoming, std::string_view text)
{
    const global_settings* gs = the_global_settings();
    // The direction masks the switches: for an incoming line the second argument is false whatever
    // dump_port_tx says, so only dump_port_rx can let it through.
    if (gs && dump_log_on(incoming && gs->dump_port_rx, !incoming && gs->dump_port_tx))
        cl::trace_write(dump_tracer_list(), text);
}

void tcp_con_log(tcp_con& con, std::string_view text)
{
    dump_log_write(text);
    // For a connection with an open dump file this line lands there too, since tcp_con_open_dump
    // hangs the file on the warn list as well as on the dump list.
    cl::trace_write(con.warn.get(), text);
}

void packet_log(const ts_info& info, std::string_view text, bool also_error_trace)
{
    dump_log_write(text);
    if (info.tcp)
        cl::trace_write(info.tcp->warn.get(), text);
    if (also_error_trace)
        cl::trace_write(&cl::error_tracer, text);
}

void packet_log_kind(const ts_info& info, bool incoming, std::string_view text, bool also_error_trace)
{
    dump_log_write_dir(incoming, text);
    if (info.tcp)
        cl::trace_write(info.tcp->warn.get(), text);
    if (also_error_trace)
        cl::trace_write(&cl::error_tracer, text);
}

std::string udp_dump_file_name(const con_key& key, const cl::packed_time& t)
{
    // Month, day and time are padded with zeros to a fixed width, so 14:05:09.042 becomes
    // 140509042. The milliseconds help to keep apart the files of connections that reuse the same
    // addresses and ports.
    return cl::format("udp-%?-%?-%?-%?@%?%02?%02?-%02?%02?%02?%03?.txt", dotted(key.remote), key.remote_port,
                      dotted(key.local), key.local_port, t.year(), t.month(), t.day(), t.hour(), t.minute(),
                      t.second(), t.millisecond());
}

namespace {

// A connection's dump file in the program-data directory under the name
// made from its key and the local time; null without that directory, with a
// name that is not plain, or without memory.
cl::file_trace* con_dump_file_new(const xcb_base& con,
                                  std::string (*name_of)(const con_key&, const cl::packed_time&), int32_t maximum,
                                  bool resize)
{
    const std::u16string* directory = program_data_dir();
    if (!directory || directory->empty())
        return nullptr;
    con_key key;
    key.remote = con.remote;
    key.local = con.local;
    key.remote_port = con.remote_port;
    key.local_port = con.local_port;
    cl::packed_time now;
    cl::system_time_packed(now, false);
    const std::string name = name_of(key, now);
    // The check runs before a sink exists, so a refused name leaves nothing to clean up.
    if (!plain_file_name(name))
        return nullptr;
    auto* sink = new (std::nothrow) cl::file_trace(slow_timer());
    if (!sink)
        return nullptr;
    sink->set_buffer(65536, maximum, 32768, resize);
    sink->set_time_stamp(false, false);
    // Widening character by character is exact because plain_file_name let only ASCII through. The
    // directory is put in front as it stands, with no separator added.
    sink->set_file_name(*directory + std::u16string(name.begin(), name.end()));
    return sink;
}

}  // namespace

void udp_con_open_dump(udp_con& con)
{
    // Mode 0 means no dump, and a file that is already open is kept, so repeated calls are
    // harmless.
    if (con.dump_mode == 0 || con.dump_file)
        return;
    cl::file_trace* sink = con_dump_file_new(con, udp_dump_file_name, 4194304, false);
    if (!sink)
        return;
    // The same sink is reachable in two ways: through con.dump_file for direct writes and the size
    // check, and through the dump list for traced text. con_dump_end_line has to undo both.
    con.dump_file = sink;
    cl::tracer_add(con.dump.make(), sink);
}

void udp_con_dump_packet(const ts_info& info, udp_con& con)
{
    if (!con.dump_file || !info.packet)
        return;
    const analysis_vars& v = the_analysis_vars();
    std::unique_ptr<cl::dump_buffer> b = cl::dump_buffer_new();
    if (!b)
        return;
    // Reader position 0 counts as not set; 14, the length of an Ethernet header without a VLAN
    // tag, then takes its place.
    capture(*b, *info.packet, info.entry.reader_position ? info.entry.reader_position : 14);
    b->checksum_state = checksum_state_of(info);
    const uint32_t flags = (v.dump_udp_data ? 0x0C08u : 0x0E08u) | (v.dump_ascii ? 0 : cl::dump_no_ascii) |
                           cl::dump_no_framing | cl::dump_no_prefix_line | (info.received() ? cl::dump_rx : 0);
    std::string text;
    const uint64_t time = info.time_us;
    cl::packet_dump(*b, text, flags, nullptr, &time);
    cl::trace_write(con.dump.get(), text);
    // The limit is tested after the write, so the datagram that crosses it is still in the file.
    // Bytes waiting in the buffer count too: with a limit of 1000000, 990000 on disk and 12000
    // pending close the file. A limit of 0 means none.
    if (v.max_session_dump_size != 0 &&
        con.dump_file->last_file_size() + uint64_t(con.dump_file->pending_bytes()) > v.max_session_dump_size)
        con_dump_end_line(con, false);
}

void con_dump_end_line(udp_con& con, bool normal_end)
{
    // The list can have sinks other than the file. They receive the protocol and program line,
    // while the stop mark goes to the file alone.
    if (con.dump.sinks() != 0) {
        if (con.dump_file) {
            if (!normal_end)
                con.dump_file->write("\ndump stopped\n", true);
            con.dump_file->write("\n", true);
        }
        const char* l7 = l7_display_name(con.l7_id());
        cl::trace_write(con.dump.get(), cl::format("l7-prot=%?  program=%? (%?)", l7 ? l7 : "", uint32_t(con.program),
                                              cl::program_name_text(analysis_program_name(con.program))));
    }
    if (cl::file_trace* sink = con.dump_file) {
        // The sink leaves the list before it is handed over, because the flush job destroys it and
        // the list would keep a dangling pointer.
        cl::tracer_remove(con.dump.get(), sink);
        con.dump.release_if_empty();
        const bool remove = con.dump_mode == 1 || con.dump_mode == 5 || (con.dump_mode == 3 && con.l7_id() != 0);
        sink->set_remove_files(remove);
        con.dump_file = nullptr;
        close_file_sink(sink);
    }
}

std::string tcp_dump_file_name(const con_key& key, const cl::packed_time& t)
{
    return cl::format("tcp-%?-%?-%?-%?@%?%02?%02?-%02?%02?%02?%03?.txt", dotted(key.remote), key.remote_port,
                      dotted(key.local), key.local_port, t.year(), t.month(), t.day(), t.hour(), t.minute(),
                      t.second(), t.millisecond());
}

void tcp_con_open_dump(tcp_con& con)
{
    // dump_closed stops a later call from starting a second file once tcp_dump_close has run, for
    // instance at the size limit.
    if (con.dump_mode == 0 || con.dump_file || con.dump_closed)
        return;
    cl::file_trace* sink = con_dump_file_new(con, tcp_dump_file_name, 524288, true);
    if (!sink)
        return;
    con.dump_file = sink;
    // One sink serves both lists, so the connection's log lines and its packet texts appear in the
    // same file in the order they are written.
    cl::tracer_add(con.warn.make(), sink);
    cl::tracer_add(con.dump.make(), sink);
}

std::string tcp_dump_packet_text(const ts_info& info)
{
    if (!info.packet)
        return {};
    const global_settings* gs = the_global_settings();
    const bool data = gs ? gs->dump_tcp_data : false;
    const bool ascii = gs ? gs->dump_ascii : the_analysis_vars().dump_ascii;
    std::unique_ptr<cl::dump_buffer> b = cl::dump_buffer_new();
    if (!b)
        return {};
    capture(*b, *info.packet, info.entry.reader_position ? info.entry.reader_position : 14);
    b->checksum_state = checksum_state_of(info);
    // A received packet with data off and ASCII on, for example, gives 0x0CC8 | 0x0002 | 0x0001 =
    // 0x0CCB.
    const uint32_t flags = 0x0CC8u | (data ? 0 : 0x0002u) | (ascii ? 0 : 0x1000u) | (info.received() ? 0x0001u : 0);
    std::string text;
    const uint64_t time = info.time_us;
    cl::packet_dump(*b, text, flags, nullptr, &time);
    return text;
}

void tcp_dump_close(tcp_con& con, bool destroying)
{
    if (con.dump.sinks() != 0) {
        if (con.dump_file) {
            // When the connection itself is being destroyed its dump ends naturally, so the stop
            // mark is left out.
            if (!destroying)
                con.dump_file->write("\ndump stopped\n", true);
            con.dump_file->write("\n", true);
        }
        cl::trace_write(con.dump.get(), tcp_con_print(con, false, false));
        std::string stats;
        // The statistics printer writes to a tracer list, so a temporary list with a string sink
        // collects its output, which then goes to the dump in a single write.
        cl::string_trace sink(&stats);
        cl::tracer list;
        cl::tracer_add(&list, &sink);
        print_tcp_statistics(con.stats, &list, true);
        // The list holds a pointer to a local sink, so the sink is taken out before both go out of
        // scope.
        cl::tracer_remove(&list, &sink);
        cl::trace_write(con.dump.get(), stats);
    }
    if (cl::file_trace* sink = con.dump_file) {
        // The sink was added to both lists on opening and must leave both, or a later log line
        // would write to a destroyed object.
        cl::tracer_remove(con.warn.get(), sink);
        cl::tracer_remove(con.dump.get(), sink);
        con.warn.release_if_empty();
        con.dump.release_if_empty();
        // The lists no longer reach the file at this point, so this line is written to the sink
        // directly, before the handover.
        if (con.trouble)
            sink->write("there was trouble\n", true);
        const bool data = con.stats.used_sequence_space[0] || con.stats.used_sequence_space[1];
        sink->set_remove_files(session_dump_keep(con.dump_mode, con.trouble, con.l7_id(), data, con.holding));
        con.dump_file = nullptr;
        close_file_sink(sink);
    }
    // This is set even when no file was open, so the connection cannot open one afterwards.
    con.dump_closed = true;
}
