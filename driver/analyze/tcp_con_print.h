// tcp_con_print.h: the texts of a TCP connection: its summary with both
// directions, the SYN information, the flag text and bits, the bulk score,
// the session log lines and the connection's own dump file.
#pragma once

#include <cstdint>
#include <string>

#include "driver/common/tcp_con.h"

std::string tcp_syn_info_print(const tcp_dir_state& d, const char* prefix);
std::string tcp_con_flags_text(const tcp_con& con, bool regulating);
uint32_t tcp_con_flag_bits(const tcp_con& con);
uint32_t tcp_dir_bulk_score(const tcp_dir_state& d);
// The first segment of a connection: its dump file when its session-dump
// mode asks for one, and the main trace among its warning sinks with
// tcp_warn on.
void tcp_dump_open(tcp_con& con);
// The session log line of an established connection (log_sessions on).
void tcp_session_start_log(const tcp_con& con);
// The session log lines of a connection that ends.
void tcp_session_end_log(const tcp_con& con);
// The text "remote:port to local:port" of the connection's key.
std::string tcp_con_text(const xcb_base& con);
std::string con_key_text(const con_key& key);
std::string tcp_con_print(const tcp_con& con, bool end_prefix, bool with_stats);
std::string tcp_con_print_detail(const tcp_dir_state& d, bool rx, const char* prefix);

