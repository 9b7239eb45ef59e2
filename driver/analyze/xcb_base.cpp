// xcb_base.cpp: the connection counter and the small operations of the
// common connection base.
#include "driver/common/xcb_base.h"

#include "common/address/address.h"
#include "common/format/format.h"
#include "common/text/wildcard.h"
#include "driver/classify/rules/traffic_class.h"

namespace {
// Numbers connections and settles the host, class and endpoint texts shown for them, for any
// connection type built on xcb_base.
std::atomic<uint64_t> connection_serial{0};
}

uint64_t next_connection_serial()
{
    // Relaxed order is enough, since only uniqueness matters and no other data is published with
    // the number. The first serial is 1.
    return connection_serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

void con_set_host_name(xcb_base& con, const std::string& name)
{
    // The first non-empty name wins: it sets the lock, and later calls change nothing.
    if ((con.flags & xcb_host_locked) || name.empty())
        return;
    con.host = name;
    con.flags |= xcb_host_locked;
}

std::u16string con_class_name(const xcb_base& con)
{
    return con.cls ? con.cls->name : u"working";
}

std::u16string con_base_class_name(const xcb_base& con)
{
    if (con.saved_cls)
        return con.saved_cls->name;
    return con_class_name(con);
}

std::string address_text(const ip16& a, bool bracketed)
{
    const cl::dual_ip_adr d{a};
    return bracketed ? cl::format("%#?", d) : cl::format("%?", d);
}

std::string endpoint_text(const ip16& a, uint16_t port)
{
    return cl::format("%#?:%?", cl::dual_ip_adr{a}, port);
}

bool endpoint_parse(const char* pattern, const ip16& a, uint16_t port)
{
    // A missing or empty pattern sets no condition, so it matches every endpoint.
    if (!pattern || !*pattern)
        return true;
    return cl::wildcard_match(pattern, endpoint_text(a, port).c_str(), false) == cl::wildcard_matched;
}
