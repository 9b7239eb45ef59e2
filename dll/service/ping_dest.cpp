// ping_dest.cpp: the choice of the ping destinations at the start of every
// routing run.
#include "dll/service/ping_dest.h"

#include <algorithm>

#include "common/net/resolve_name.h"
#include "common/text/convert.h"

namespace velkond {

namespace {

// Builds the list of ping destinations from global.ini, with a fallback host for each address
// family that got none. choose_ping_dest takes the values from ini_values_by_key_prefix, resolves
// them and collects the addresses here. The two family flags, set as addresses are added, decide
// afterwards whether the fallback is needed.
struct destination_list {
    std::vector<cl::dual_ip_adr> list;
    bool has_ipv4 = false, has_ipv6 = false;

    void add(const cl::dual_ip_adr& a)
    {
        if (std::find(list.begin(), list.end(), a) != list.end())
            return;
        list.push_back(a);
        (a.is_ipv4() ? has_ipv4 : has_ipv6) = true;
    }
    void add_ping_dest(const std::string& host, cl::resolve_type type)
    {
        cl::dual_ip_adr a;
        if (cl::resolve_name(host, a, type))
            add(a);
    }
};

// Only the letters A to Z are folded, so "Ping_Dest2" matches "ping_dest". An empty prefix matches
// every text.
bool starts_with_no_case(std::u16string_view text, std::u16string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char16_t a = text[i], b = prefix[i];
        if (a >= u'A' && a <= u'Z')
            a = char16_t(a - u'A' + u'a');
        if (b >= u'A' && b <= u'Z')
            b = char16_t(b - u'A' + u'a');
        if (a != b)
            return false;
    }
    return true;
}

}  // namespace

std::vector<std::u16string> ini_values_by_key_prefix(cl::cached_ini& ini, std::u16string_view section,
                                                     std::u16string_view prefix)
{
    std::vector<std::u16string> keys, values, out;
    ini.get_keys_values(section, keys, values);
    for (size_t i = 0; i < keys.size() && i < values.size(); ++i)
        if (starts_with_no_case(keys[i], prefix))
            out.push_back(values[i]);
    return out;
}

std::vector<cl::dual_ip_adr> choose_ping_dest(cl::cached_ini& ini)
{
    destination_list d;
    for (const std::u16string& value : ini_values_by_key_prefix(ini, u"Param", u"ping_dest")) {
        const std::string host = cl::to_multibyte(value);
        // One name can give an address in each family. A failed lookup adds nothing and leaves its
        // flag unset.
        d.add_ping_dest(host, cl::resolve_type::ipv4_only);
        d.add_ping_dest(host, cl::resolve_type::ipv6_only);
    }
    // The flags count resolved addresses, not ini entries: a host with only an IPv4 address still
    // brings in the fallback for IPv6. The list stays empty if no lookup succeeds.
    if (!d.has_ipv4)
        d.add_ping_dest(maker_ping_host, cl::resolve_type::ipv4_only);
    if (!d.has_ipv6)
        d.add_ping_dest(maker_ping_host, cl::resolve_type::ipv6_only);
    return d.list;
}

}  // namespace velkond
