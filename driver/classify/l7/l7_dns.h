// l7_dns.h: the DNS step of the UDP detector: recognises queries and
// responses, lists the answers in its data text and enters the addresses
// (under the names asked for, through CNAME chains) into the name cache.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/msg/dns.h"
#include "driver/classify/l7/l7_interface.h"
#include "driver/classify/l7/rdns_cache.h"

// Entries live at most this long past the answer whatever its TTL says.
inline constexpr uint32_t dns_cache_ttl_cap_s = 1800;

// A flow that only sends queries never finishes its step: it keeps the
// names of its latest questions only, and its data text stops growing.
inline constexpr size_t dns_flow_names_max = 16;
inline constexpr size_t dns_data_text_max = 2048;

// The step's reader: a '.' or '\' inside a label is read as \046 or \092,
// so that a label cannot pass for two in a listing.
inline cl::dns_message dns_step_reader()
{
    cl::dns_message m;
    m.escape_labels = true;
    return m;
}

struct l7_dns_step : l7_text_step_state {
    uint8_t directions_seen = 0;   // bit 0 sent, bit 1 received
    cl::dns_message reader = dns_step_reader();   // the latest question names, emptied when the step ends
    rdns_cache* cache = nullptr;   // null: the driver's cache
    bool detect(int direction, const uint8_t* data, uint32_t length);

private:
    bool read(int direction, const uint8_t* data, uint32_t length);
};

// A name from the network as text: every byte outside '!'..'~', and '\',
// becomes '\' and three decimal digits (the zone-file form), so that no
// control character, line end, blank or escape sequence reaches a listing,
// a dump or a file.
std::string dns_name_text(const std::string& name);

// Enters the answers into a cache as of now (ms since system start): each
// address under its owner name, then each asked-for alias under the last
// address at the end of its CNAME chain. Only records that belong to a
// question are taken: an owner that is a question name or is reached from
// one through CNAME records.
void dns_answers_to_cache(rdns_cache& cache, const std::vector<cl::dns_answer>& answers,
                          const std::vector<std::string>& question_names, uint64_t now);
