// port_listings.cpp: the option reader of the port listing commands, the
// speed listing of all ports, the IPv6 address change text and the decimal
// number texts.
#include "driver/port/port_listings.h"

#include <map>

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/scanners.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"

namespace {

// Addresses up to the first all-zero one, at most 32; a repeated address
// keeps its later prefix length. Ordered as 128-bit big-endian numbers,
// which the byte-wise order of the arrays is.
std::map<std::array<uint8_t, 16>, int32_t> address_set(const cl::ipv6_adr* addresses, const int32_t* prefixes)
{
    std::map<std::array<uint8_t, 16>, int32_t> set;
    for (int i = 0; i < 32 && addresses[i] != cl::ipv6_adr{}; ++i)
        set[addresses[i].b] = prefixes[i];
    return set;
}

}  // namespace

void port_list_options(const char16_t*& cursor, bool& json, bool& raw, bool& inuse)
{
    for (;;) {
        const std::u16string word = cl::parse_word(cursor);
        if (word.empty())
            return;
        if (word == u"-json")
            json = true;
        else if (word == u"-raw")
            raw = true;
        else if (word == u"-inuse")
            inuse = true;
    }
}

void ports_speed_info(cl::tracer* out, bool json, bool raw)
{
    std::string text;
    {
        cl::mutex_auto g(&port_table.lock);
        if (json)
            text = "[";
        for (ndis_client* p : port_table.ports) {
            if (!p->chain)
                continue;
            if (json && text.size() > 1)
                text += ",";
            text += p->chain->connection_status_json(json, raw);
        }
        text += json ? "]" : "\n";
    }
    cl::trace_write(out, text);
}

std::string ipv6_changes_text(const cl::ipv6_adr* old_addresses, const int32_t* old_prefixes,
                              const cl::ipv6_adr* new_addresses, const int32_t* new_prefixes)
{
    const auto before = address_set(old_addresses, old_prefixes);
    const auto after = address_set(new_addresses, new_prefixes);
    std::string text;
    auto a = before.begin();
    auto b = after.begin();
    while (a != before.end() || b != after.end()) {
        if (b == after.end() || (a != before.end() && a->first < b->first)) {
            text += cl::format("removed %?, ", cl::ipv6_adr{a->first});
            ++a;
        } else if (a == before.end() || b->first < a->first) {
            text += cl::format("added %?, ", cl::ipv6_adr{b->first});
            ++b;
        } else {
            if (a->second != b->second)
                text += cl::format("changed %?/%? to /%?, ", cl::ipv6_adr{a->first}, a->second, b->second);
            ++a;
            ++b;
        }
    }
    if (!text.empty())
        text.resize(text.size() - 2);
    return text;
}

std::string int_to_string(int32_t value)
{
    char scratch[14];
    char* end = scratch + sizeof scratch;
    char* p = end;
    // Through the unsigned magnitude, so that the most negative value prints.
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    do {
        *--p = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0)
        *--p = '-';
    return std::string(p, end);
}

std::string uint64_to_string(uint64_t value)
{
    char scratch[26];
    char* end = scratch + sizeof scratch;
    char* p = end;
    do {
        *--p = char('0' + value % 10);
        value /= 10;
    } while (value);
    return std::string(p, end);
}
