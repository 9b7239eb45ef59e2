// l7_dns.cpp: the DNS step and the entry of answers into the name cache.
#include "driver/classify/l7/l7_dns.h"

#include <algorithm>
#include <map>

#include "common/address/address.h"
#include "common/address/address_text.h"
#include "common/time/tick.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {
uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

rdns_address address_of(const cl::dns_answer& a)
{
    rdns_address out{};
    if (a.kind == cl::dns_answer::kind_ipv4) {
        out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, a.address[0], a.address[1], a.address[2], a.address[3]};
    } else {
        std::copy(a.address, a.address + 16, out.begin());
    }
    return out;
}

uint64_t expiry_of(uint64_t now, uint32_t ttl)
{
    return now + uint64_t(std::min(ttl, dns_cache_ttl_cap_s)) * 1000;
}
}  // namespace

void dns_answers_to_cache(rdns_cache& cache, const std::vector<cl::dns_answer>& answers,
                          const std::vector<std::string>& question_names, uint64_t now)
{
    std::map<std::string, rdns_address> address_by_name;
    std::map<std::string, std::string> target_by_name;
    std::vector<const cl::dns_answer*> cnames;
    for (const cl::dns_answer& a : answers) {
        if (a.kind == cl::dns_answer::kind_ipv4 || a.kind == cl::dns_answer::kind_ipv6) {
            const rdns_address address = address_of(a);
            rdns_cache_insert(cache, address, a.name, expiry_of(now, a.ttl));
            address_by_name[a.name] = address;
        } else if (a.kind == cl::dns_answer::kind_name) {
            target_by_name[a.name] = a.target;
            cnames.push_back(&a);
        }
    }
    for (const cl::dns_answer* c : cnames) {
        if (std::find(question_names.begin(), question_names.end(), c->name) == question_names.end())
            continue;
        std::vector<std::string> visited{c->name};
        std::string at = c->name;
        for (;;) {
            if (auto found = address_by_name.find(at); found != address_by_name.end()) {
                rdns_cache_insert(cache, found->second, c->name, expiry_of(now, c->ttl));
                break;
            }
            auto next = target_by_name.find(at);
            if (next == target_by_name.end() ||
                std::find(visited.begin(), visited.end(), next->second) != visited.end())
                break;
            at = next->second;
            visited.push_back(at);
        }
    }
}

bool l7_dns_step::detect(int direction, const uint8_t* data_bytes, uint32_t length)
{
    directions_seen |= uint8_t(direction == l7_sent ? 1 : 2);
    if (directions_seen == 3)
        finished = true;   // this datagram is still read
    if (length < 14 || !cl::dns_header_status(data_bytes, length))
        return false;
    const uint8_t* cursor = data_bytes + 12;
    if (!cl::dns_read_names(reader, cursor, data_bytes, length, be16(data_bytes + 4)))
        return false;
    std::vector<cl::dns_answer> answers;
    if (!cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 6), &answers))
        return false;
    for (const cl::dns_answer& a : answers) {
        if (!data.empty())
            data += '|';
        data += a.name;
        data += '=';
        if (a.kind == cl::dns_answer::kind_name) {
            data += a.target;
        } else {
            cl::dual_ip_adr address;
            address.b = address_of(a);
            data += cl::dual_ip_to_string(address);
        }
    }
    dns_answers_to_cache(cache ? *cache : the_rdns_cache(), answers, reader.names, cl::tick_ms());
    if (!cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 8), nullptr) ||
        !cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 10), nullptr))
        return false;
    const bool response = data_bytes[2] & 0x80;
    const bool as_client = response == (direction == l7_received);
    id = as_client ? l7_dns_c : l7_dns_s;
    return true;
}
