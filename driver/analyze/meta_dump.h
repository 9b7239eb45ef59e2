// meta_dump.h: the lines of the metadata dump: the header line, connection
// lines with anonymised local addresses, packet lines and end lines, written
// to the dump tracer list while dump switch 8 is on.
#pragma once

#include <cstdint>
#include <string>

struct xcb_base;
struct udp_con;
struct tcp_con;
struct ts_info;
class ts_analyze;
namespace cl {
class tracer;
}

// The epoch of all times in the lines: set once, when a port first connects
// (µs clock minus 1 s).
void meta_dump_set_origin(uint64_t now_us);
uint64_t meta_dump_origin();
// The connection counter: incremented atomically, since ports on several
// processors create connections at once; never reset.
uint64_t meta_dump_next_id();
// Where the lines go: the dump tracer list of the driver, or a test's.
void set_meta_dump_output(cl::tracer* out);
// The header line is written before the first connection line of a dump.
void meta_dump_reset_header();

std::string meta_dump_anonymize(ts_analyze& port, const std::string& address, bool ipv6);
// A connection's line; unless forced, only when its protocol, program or
// protocol data changed since its last line. The first line of a dump comes
// after the header line with the port's line values.
void meta_dump_udp_con_line(ts_analyze& port, udp_con& con, bool forced);
void meta_dump_tcp_con_line(ts_analyze& port, tcp_con& con, bool forced);
void meta_dump_packet_line(const ts_info& info, const xcb_base& con, uint8_t tcp_flags);
void meta_dump_end(xcb_base& con, uint64_t now_us);
