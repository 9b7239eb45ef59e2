// l7_dns.cpp: the DNS step and the entry of answers into the name cache.
#include "driver/classify/l7/l7_dns.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include "common/address/address.h"
#include "common/address/address_text.h"
#include "common/text/escape_text.h"
#include "common/time/tick.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {
uint32_t be16(const uint8_t* p)
{
    return uint32_t(p[0]) << 8 | p[1];
}

// IPv4 answers take the mapped form ::ffff:a.b.c.d, so both families share one 16-byte form. Any
// kind but IPv4 copies 16 bytes, so callers must sort out name records first.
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

// A TTL of 86400 is cut to 1800 and gives now + 1800000 ms; a TTL of 0 gives now itself.
uint64_t expiry_of(uint64_t now, uint32_t ttl)
{
    return now + uint64_t(std::min(ttl, dns_cache_ttl_cap_s)) * 1000;
}

// A name as the step's reader gave it, with '.' and '\' inside its labels
// escaped already: the other bytes outside '!'..'~' are escaped here.
std::string read_name_text(const std::string& name)
{
    // The backslash passes unchanged here: escaping it again would turn \046 into \092046.
    return cl::escape_bytes(name, [](uint8_t b) { return b > ' ' && b < 0x7F; });
}
}  // namespace

std::string dns_name_text(const std::string& name)
{
    return cl::escape_bytes(name, [](uint8_t b) { return b > ' ' && b < 0x7F && b != '\\'; });
}

// Works in three passes: find the names that belong to the questions, enter the address records of
// those names, then give each asked-for alias the address its chain ends in. The last pass needs
// address_by_name complete, so it cannot be merged with the second.
void dns_answers_to_cache(rdns_cache& cache, const std::vector<cl::dns_answer>& answers,
                          const std::vector<std::string>& question_names, uint64_t now)
{
    std::map<std::string, rdns_address> address_by_name;
    std::map<std::string, std::string> target_by_name;
    std::vector<const cl::dns_answer*> cnames;
    for (const cl::dns_answer& a : answers)
        if (a.kind == cl::dns_answer::kind_name) {
            target_by_name[a.name] = a.target;
            cnames.push_back(&a);
        }
    // The names the answer may speak of: the questions and what their
    // CNAME chains lead to, each visited once.
    const std::set<std::string> questions(question_names.begin(), question_names.end());
    std::set<std::string> reachable = questions;
    std::vector<std::string> open(questions.begin(), questions.end());
    while (!open.empty()) {
        const std::string name = std::move(open.back());
        open.pop_back();
        auto next = target_by_name.find(name);
        // insert tells whether the name is new, which ends loops: with a to b and b to a, asking
        // for a adds b once, and the way back to a adds nothing.
        if (next != target_by_name.end() && reachable.insert(next->second).second)
            open.push_back(next->second);
    }
    for (const cl::dns_answer& a : answers) {
        if ((a.kind != cl::dns_answer::kind_ipv4 && a.kind != cl::dns_answer::kind_ipv6) || !reachable.count(a.name))
            continue;
        const rdns_address address = address_of(a);
        rdns_cache_insert(cache, address, a.name, expiry_of(now, a.ttl));
        address_by_name[a.name] = address;
    }
    // The address at the end of each name's chain, found once per name:
    // every name walked on the way gets the same result.
    std::map<std::string, std::optional<rdns_address>> end_of_chain;
    // Follows CNAMEs from a name to an address, a dead end or a loop; the last two give an empty
    // result. For q to b to c with an address at c, all three names get that address, and a later
    // walk stops at whichever of them it meets. A stored empty result counts as known too.
    auto resolve = [&](const std::string& from) -> std::optional<rdns_address> {
        std::vector<std::string> path;
        std::set<std::string> on_path;
        std::optional<rdns_address> result;
        std::string at = from;
        for (;;) {
            if (auto known = end_of_chain.find(at); known != end_of_chain.end()) {
                result = known->second;
                break;
            }
            path.push_back(at);
            on_path.insert(at);
            if (auto found = address_by_name.find(at); found != address_by_name.end()) {
                result = found->second;
                break;
            }
            auto next = target_by_name.find(at);
            if (next == target_by_name.end() || on_path.count(next->second))
                break;
            at = next->second;
        }
        for (const std::string& name : path)
            end_of_chain[name] = result;
        return result;
    };
    for (const cl::dns_answer* c : cnames) {
        if (!questions.count(c->name))
            continue;
        // The lifetime comes from the alias's own CNAME record, not from the address record.
        if (const std::optional<rdns_address> address = resolve(c->name))
            rdns_cache_insert(cache, *address, c->name, expiry_of(now, c->ttl));
    }
}

bool l7_dns_step::detect(int direction, const uint8_t* data_bytes, uint32_t length)
{
    directions_seen |= uint8_t(direction == l7_sent ? 1 : 2);
    if (directions_seen == 3)
        finished = true;   // this datagram is still read
    const bool matched = read(direction, data_bytes, length);
    if (finished)
        reader = dns_step_reader();   // nothing more is asked of the names
    return matched;
}

bool l7_dns_step::read(int direction, const uint8_t* data_bytes, uint32_t length)
{
    if (length < 14 || !cl::dns_header_status(data_bytes, length))
        return false;
    const uint8_t* cursor = data_bytes + 12;
    // Names below this index were converted on earlier calls. Conversion and trimming come before
    // the failure check, so names from a partly read question section are held to the same form
    // and limit.
    const size_t known = reader.names.size();
    const bool questions_read = cl::dns_read_names(reader, cursor, data_bytes, length, be16(data_bytes + 4));
    for (size_t i = known; i < reader.names.size(); ++i)
        reader.names[i] = read_name_text(reader.names[i]);
    // The oldest names go first: of 20, the first 4 are dropped.
    if (reader.names.size() > dns_flow_names_max)
        reader.names.erase(reader.names.begin(),
                           reader.names.end() - std::ptrdiff_t(dns_flow_names_max));
    if (!questions_read)
        return false;
    std::vector<cl::dns_answer> answers;
    if (!cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 6), &answers))
        return false;
    for (cl::dns_answer& a : answers) {
        // Owner and target need the same text form as the question names, since
        // dns_answers_to_cache matches them as strings.
        a.name = read_name_text(a.name);
        if (a.kind == cl::dns_answer::kind_name)
            a.target = read_name_text(a.target);
        std::string item = a.name + '=';
        if (a.kind == cl::dns_answer::kind_name) {
            item += a.target;
        } else {
            cl::dual_ip_adr address;
            address.b = address_of(a);
            item += cl::dual_ip_to_string(address);
        }
        // The 1 allows for the separator. An item that would pass the limit is left out, yet a
        // shorter one after it may still fit.
        if (data.size() + 1 + item.size() <= dns_data_text_max)
            data += (data.empty() ? "" : "|") + item;
    }
    // This happens before the remaining sections are read, so a failure there gives no match but
    // leaves these entries in place.
    dns_answers_to_cache(cache ? *cache : the_rdns_cache(), answers, reader.names, cl::tick_ms());
    if (!cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 8), nullptr) ||
        !cl::dns_parse_section(reader, cursor, data_bytes, length, be16(data_bytes + 10), nullptr))
        return false;
    const bool response = data_bytes[2] & 0x80;
    // A response received or a query sent means this side is the client; a query received or a
    // response sent means it is the server.
    const bool as_client = response == (direction == l7_received);
    id = as_client ? l7_dns_c : l7_dns_s;
    return true;
}
