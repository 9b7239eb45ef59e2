// cons_listing.h: the connection listing of the "cons" command: column
// selection, sort keys, options and the table.
#pragma once

#include <cstdint>
#include <string>

namespace cl {
class tracer;
}
class ts_analyze;

// Flag bits of the selection word.
inline constexpr uint64_t cons_no_tcp = 1ull << 59;
inline constexpr uint64_t cons_no_udp = 1ull << 60;
inline constexpr uint64_t cons_title = 1ull << 61;
inline constexpr uint64_t cons_raw = 1ull << 62;
inline constexpr uint64_t cons_reverse = 1ull << 63;
inline constexpr uint64_t cons_default_columns = 0x21F;   // prot local remote program l7_prot time

// Writes one listing. tcb mode lists the TCP connections in detail.
void cons_print_table(ts_analyze& layer, cl::tracer* out, bool tcb, uint64_t selection, uint32_t sort_key,
                      uint32_t head, bool with_statistics, const std::string& wildcard);
// The "cons" command with the text after its word.
void cons_command(ts_analyze& layer, const char16_t* args, cl::tracer* out);
