// dns_query.cpp: address queries through the host's resolver library.
#include "platform/net/dns_query.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>

#include <atomic>
#include <cstring>
#include <string>

namespace win {

namespace {

// Sends one query per call through a resolver state of its own and keeps the address records of
// the type asked for. The two values here are the only state shared between calls: a non-zero port
// redirects later queries to that server, and port 0 restores the host's configuration.
std::atomic<uint32_t> test_address{0};
std::atomic<uint16_t> test_port{0};

}  // namespace

// The address is in network order and the port in host order. They are stored separately, so a
// query running meanwhile may pair the new address with the old port.
void dns_set_test_server(uint32_t address, uint16_t port)
{
    test_address = address;
    test_port = port;
}

int32_t dns_query_w(std::u16string_view name, uint16_t type, uint32_t, std::vector<dns_record>& records)
{
    records.clear();
    std::string narrow;
    for (char16_t c : name) {
        // A zero inside the name would cut it short at c_str(); non-ASCII names are refused, not
        // converted.
        if (c == 0 || c > 0x7F)
            return dns_error_invalid_name;
        narrow += char(c);
    }
    if (narrow.empty() || narrow.size() > 253)
        return dns_error_invalid_name;
    struct __res_state state;
    // res_ninit expects a zeroed state.
    std::memset(&state, 0, sizeof state);
    if (res_ninit(&state) != 0)
        return dns_error_timeout;
    // Comes after res_ninit, which would overwrite these fields from the host's configuration. One
    // try with a one-second wait lets a silent test server fail quickly.
    if (test_port.load() != 0) {
        state.nscount = 1;
        state.nsaddr_list[0].sin_family = AF_INET;
        state.nsaddr_list[0].sin_addr.s_addr = test_address.load();
        state.nsaddr_list[0].sin_port = htons(test_port.load());
        state.retry = 1;
        state.retrans = 1;
    }
    unsigned char answer[4096];
    const int n = res_nquery(&state, narrow.c_str(), ns_c_in, type, answer, sizeof answer);
    // Read before the state is closed.
    const int error = state.res_h_errno;
    res_nclose(&state);
    if (n < 0)
        return error == HOST_NOT_FOUND ? dns_error_rcode_name_error
             : error == NO_DATA        ? dns_info_no_records
                                       : dns_error_timeout;
    ns_msg message;
    if (ns_initparse(answer, n, &message) != 0)
        return dns_error_timeout;
    for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i) {
        ns_rr rr;
        // An answer can also hold alias (CNAME) records leading to the address; they are skipped.
        if (ns_parserr(&message, ns_s_an, i, &rr) != 0 || ns_rr_type(rr) != type)
            continue;
        // Other types get size 0, so all their records are skipped and the query ends as no
        // records.
        const size_t size = type == dns_type_a ? 4 : type == dns_type_aaaa ? 16 : 0;
        if (size == 0 || ns_rr_rdlen(rr) != size)
            continue;
        dns_record r;
        r.type = type;
        r.ttl = ns_rr_ttl(rr);
        std::memcpy(r.data.data(), ns_rr_rdata(rr), size);
        records.push_back(r);
    }
    return records.empty() ? dns_info_no_records : 0;
}

}  // namespace win
