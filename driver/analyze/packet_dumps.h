// packet_dumps.h: packets and log lines into the driver's packet dump
// (dump.txt) and into the connections' own dump files: the packet renderer,
// the log-line writers of the connection trackers, and the dump file of a
// UDP connection from its opening to its closing line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/time/packed_time.h"

namespace cl {
class tracer;
}
struct ts_info;
struct tcp_con;
struct udp_con;
struct con_key;

// The dump switches the analysis tests on its packet paths: 6 (IP packets),
// 7 (IP datagrams) and 8 (packet metadata). They are read from the global
// settings at each call, so a change made by the "dump" command takes
// effect with the next packet; without a global settings object (a layer
// tested alone) from the analysis variables.
bool dump_switch_ip_packets();
bool dump_switch_ip_datagrams();
bool dump_switch_meta();
// The driver's dump tracer list (dump.txt); null without global settings.
cl::tracer* dump_tracer_list();

// Renders the packet of the record (from its Ethernet header) and writes the
// text to out: the record's direction, the global packet-dump format bits,
// the extra flags, an empty line first and microsecond time stamps.
void packet_trace_dump(const ts_info& info, cl::tracer* out, uint32_t extra_flags, const char* prefix);

// The dump part of the trackers' log lines: written to the dump tracer list
// when dump_wshark is off and switch 0 or 1 is on (the directed form tests
// switch 1 for incoming, switch 0 for outgoing).
void dump_log_write(std::string_view text);
void dump_log_write_dir(bool incoming, std::string_view text);
// A TCP tracker's line: the dump, then the connection's own dump.
void tcp_con_log(tcp_con& con, std::string_view text);
// A line about one packet: the dump, the packet's TCP connection's own dump,
// and with also_error_trace the driver's error trace (tracer list 0).
void packet_log(const ts_info& info, std::string_view text, bool also_error_trace);
void packet_log_kind(const ts_info& info, bool incoming, std::string_view text, bool also_error_trace);

// The name of a UDP connection's dump file for its key and the local time
// of its creation: "udp-<remote>-<port>-<local>-<port>@<date>-<time>.txt",
// colons of the addresses written as dots.
std::string udp_dump_file_name(const con_key& key, const cl::packed_time& t);
// Opens the connection's dump file in the program-data directory when its
// session-dump mode asks for one (none without that directory).
void udp_con_open_dump(udp_con& con);
// Writes one datagram of the connection into its dump file, and closes the
// file with "dump stopped" once it has outgrown max_session_dump_size.
void udp_con_dump_packet(const ts_info& info, udp_con& con);
// The TCP connection's dump file: its name ("tcp-<remote>-<port>-<local>-
// <port>@<date>-<time>.txt", colons of the addresses written as dots, as
// for UDP), its opening when the session-dump mode asks for one, the text of
// one packet of its segment record, and its end: "dump stopped" at the size
// limit, the connection's summary and statistics, then the keep rule.
std::string tcp_dump_file_name(const con_key& key, const cl::packed_time& t);
void tcp_con_open_dump(tcp_con& con);
std::string tcp_dump_packet_text(const ts_info& info);
void tcp_dump_close(tcp_con& con, bool destroying);
// Ends the connection's own dump: closing lines into the file, then the file
// is handed to its flush job for closing, and deleted when the session-dump
// mode says so (modes 1 and 5; mode 3 when a protocol was recognised).
void con_dump_end_line(udp_con& con, bool normal_end);
