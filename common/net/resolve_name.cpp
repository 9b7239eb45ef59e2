// resolve_name.cpp: getaddrinfo and the walk over its results.
#include "common/net/resolve_name.h"

#include <cstring>
#include <string_view>

#include "platform/net/winsock.h"

namespace cl {
namespace {

// Frees the result list on every way out.
class addrinfo_guard {
public:
    explicit addrinfo_guard(winsock::addrinfo* l) : list(l) {}
    ~addrinfo_guard() { winsock::freeaddrinfo(list); }
    // A copy would free the same list twice.
    addrinfo_guard(const addrinfo_guard&) = delete;
    addrinfo_guard& operator=(const addrinfo_guard&) = delete;

private:
    winsock::addrinfo* list;
};

// Takes the first result of an accepted family in the order the system gave them. The two prefer
// types act as strict filters here; resolve_name adds the fallback. The output is written only on
// a match.
bool walk(const winsock::addrinfo* list, resolve_type type, dual_ip_adr& out)
{
    const bool take_v4 = type == resolve_type::any || type == resolve_type::ipv4_only || type == resolve_type::prefer_ipv4;
    const bool take_v6 = type == resolve_type::any || type == resolve_type::ipv6_only || type == resolve_type::prefer_ipv6;
    for (const winsock::addrinfo* a = list; a; a = a->next) {
        if (!a->addr)
            continue;
        if (a->family == winsock::af_inet && take_v4) {
            const auto* s = reinterpret_cast<const winsock::sockaddr_in*>(a->addr);
            out = dual_ip_adr::from(ip_adr{{s->addr[0], s->addr[1], s->addr[2], s->addr[3]}});
            return true;
        }
        if (a->family == winsock::af_inet6 && take_v6) {
            const auto* s = reinterpret_cast<const winsock::sockaddr_in6*>(a->addr);
            std::memcpy(out.b.data(), s->addr, 16);
            return true;
        }
    }
    return false;
}

// True for a name in the reserved domain "invalid": such names never
// resolve, so no name server is asked (RFC 6761, 6.4).
bool in_invalid_domain(const std::string& host)
{
    std::string name = host;
    // A fully qualified name may end in a dot, so "host.invalid." counts too; just one dot is
    // dropped.
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    constexpr std::string_view domain = "invalid";
    // The domain must be the whole name or follow a dot: "foo.invalid" has 11 characters and a dot
    // at index 3, while "notinvalid" has a t at index 2 and does not count. The length tests come
    // first, so the index cannot wrap below 0.
    if (name.size() < domain.size() || (name.size() > domain.size() && name[name.size() - domain.size() - 1] != '.'))
        return false;
    for (size_t i = 0; i < domain.size(); ++i) {
        char c = name[name.size() - domain.size() + i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != domain[i])
            return false;
    }
    return true;
}

}  // namespace

bool resolve_name(const std::string& host, dual_ip_adr& out, resolve_type type)
{
    if (in_invalid_domain(host))
        return false;
    winsock::addrinfo hints{};
    // The prefer types ask for both families, so the fallback below needs no second lookup.
    hints.family = type == resolve_type::ipv4_only   ? winsock::af_inet
                   : type == resolve_type::ipv6_only ? winsock::af_inet6
                                                     : winsock::af_unspec;
    winsock::addrinfo* list = nullptr;
    if (winsock::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0)
        return false;
    addrinfo_guard guard(list);
    if (walk(list, type, out))
        return true;
    // The first walk found nothing of the preferred family, so this one can only yield the other
    // family's first address.
    if (type == resolve_type::prefer_ipv4 || type == resolve_type::prefer_ipv6)
        return walk(list, resolve_type::any, out);
    return false;
}

}  // namespace cl
