// sim_registry.cpp: reading the adapter keys of the machine root.
#include "platform/ndis/sim_registry.h"

#include <cstring>

#include "platform/machine/registry.h"
#include "platform/machine/text.h"

namespace ndis {
namespace {

bool read_text(machine::registry_store& r, machine::key_id key, std::u16string_view name, std::u16string& out)
{
    machine::reg_value v;
    if (!nt::success(r.query_value(key, name, v)) || v.type != machine::reg_sz)
        return false;
    out.assign(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return true;
}

template <typename T>
T read_number(machine::registry_store& r, machine::key_id key, std::u16string_view name, T fallback)
{
    machine::reg_value v;
    if (!nt::success(r.query_value(key, name, v)) || v.data.size() < sizeof(T) ||
        (v.type != machine::reg_dword && v.type != machine::reg_qword))
        return fallback;
    if (v.type == machine::reg_dword) {
        uint32_t d;
        std::memcpy(&d, v.data.data(), 4);
        return T(d);
    }
    T q;
    std::memcpy(&q, v.data.data(), sizeof q);
    return q;
}

bool parse_mac(const std::u16string& text, uint8_t (&mac)[6])
{
    std::u16string digits;
    for (char16_t c : text)
        if (c != u'-' && c != u':')
            digits += c;
    if (digits.size() != 12)
        return false;
    for (int i = 0; i < 12; ++i) {
        char16_t c = digits[size_t(i)];
        int v = c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                 : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                                          : -1;
        if (v < 0)
            return false;
        mac[i / 2] = uint8_t(i % 2 ? mac[i / 2] | v : v << 4);
    }
    return true;
}

}  // namespace

std::vector<described_adapter> adapters_in_registry(std::vector<std::string>& notes)
{
    std::vector<described_adapter> out;
    std::shared_ptr<machine::registry_store> r = machine::registry();
    machine::key_id class_key;
    if (!r || !nt::success(r->open_key(machine::no_key, network_class_key, class_key)))
        return out;
    std::u16string name;
    for (uint32_t i = 0; nt::success(r->enum_key(class_key, i, name)); ++i) {
        machine::key_id key;
        if (!nt::success(r->open_key(class_key, name, key)))
            continue;
        described_adapter a;
        adapter_description& d = a.description;
        d.key_name = name;
        if (!read_text(*r, key, u"NetCfgInstanceId", d.net_cfg_instance_id))
            continue;
        read_text(*r, key, u"DriverDesc", d.instance_name);
        std::u16string mac;
        if (read_text(*r, key, u"NetworkAddress", mac) && !parse_mac(mac, d.mac)) {
            std::string text;
            machine::to_utf8(name, text);
            notes.push_back("adapter " + text + ": NetworkAddress is not 12 hex digits; using 00:00:00:00:00:00");
        }
        d.medium = read_number<uint32_t>(*r, key, u"*MediaType", 0);
        d.physical_medium = read_number<uint32_t>(*r, key, u"*PhysicalMediaType", 14);
        d.if_index = read_number<uint32_t>(*r, key, u"IfIndex", 0);
        d.mtu = read_number<uint32_t>(*r, key, u"MTU", 1500);
        d.xmit_link_speed = d.rcv_link_speed = read_number<uint64_t>(*r, key, u"LinkSpeed", 1'000'000'000);
        if (!read_text(*r, key, u"Backend", a.backend) || a.backend.empty())
            a.backend = u"sim";
        out.push_back(std::move(a));
    }
    return out;
}

}  // namespace ndis
