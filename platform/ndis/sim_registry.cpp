// sim_registry.cpp: reading the adapter keys of the machine root, and
// making each adapter on its backend.
#include "platform/ndis/sim_registry.h"

#include <arpa/inet.h>

#include <cstring>
#include <sstream>

#include "platform/machine/registry.h"
#include "platform/machine/text.h"
#include "platform/ndis/sim.h"

namespace ndis {
namespace {

// Leaves out as it was when the value is missing or not reg_sz, so what the caller had there
// survives.
bool read_text(machine::registry_store& r, machine::key_id key, std::u16string_view name, std::u16string& out)
{
    machine::reg_value v;
    if (!nt::success(r.query_value(key, name, v)) || v.type != machine::reg_sz)
        return false;
    out.assign(reinterpret_cast<const char16_t*>(v.data.data()), v.data.size() / 2);
    // A stored terminator is part of the data: "sim" kept as 8 bytes gives four units, and the
    // loop drops the last.
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return true;
}

template <typename T>
T read_number(machine::registry_store& r, machine::key_id key, std::u16string_view name, T fallback)
{
    machine::reg_value v;
    // A missing value, another type or too few bytes all give the fallback, so a key need only
    // name what differs from the defaults.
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
    // Dashes and colons are dropped wherever they stand; the digits that remain must be exactly
    // twelve.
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
        // Two digits make a byte, high half first: for "1A" the even step assigns 0x10, which also
        // clears what was there, and the odd step ors in 0xA to give 0x1A.
        mac[i / 2] = uint8_t(i % 2 ? mac[i / 2] | v : v << 4);
    }
    return true;
}

// Dotted IPv4 addresses separated by blanks; false when one is not an
// address.
bool parse_addresses(const std::u16string& text, std::vector<ipv4_address>& out)
{
    std::string narrow;
    machine::to_utf8(text, narrow);
    std::istringstream words(narrow);
    for (std::string w; words >> w;) {
        ipv4_address a;
        // On a bad word out keeps the addresses before it, which read_path then discards. Blank
        // text is a valid list of none.
        if (inet_pton(AF_INET, w.c_str(), a.data()) != 1)
            return false;
        out.push_back(a);
    }
    return true;
}

// The simulated path a sim adapter's key describes; the reason for notes
// when the key's values are not addresses (the adapter then has no path).
sim_path_config read_path(machine::registry_store& r, machine::key_id key, std::string& wrong)
{
    sim_path_config path;
    std::u16string text;
    // A missing value is no error and leaves the routers empty; only text that does not parse sets
    // wrong.
    if (read_text(r, key, u"PathRouters", text) && !parse_addresses(text, path.routers)) {
        wrong = "PathRouters is not a list of IPv4 addresses";
        // A fresh config and not path, which may already hold the addresses before the bad one.
        // Being empty, it makes sim_wire build no path.
        return {};
    }
    std::vector<ipv4_address> far;
    if (read_text(r, key, u"PathFarEnd", text) && (!parse_addresses(text, far) || far.size() > 1)) {
        wrong = "PathFarEnd is not one IPv4 address";
        return {};
    }
    if (!far.empty())
        path.far_end = far[0];
    path.delay_ms = read_number<uint32_t>(r, key, u"PathDelayMs", path.delay_ms);
    // Not limited here: path_loss caps the rate at 1,000,000, at which every frame is lost.
    path.loss_out_ppm = read_number<uint32_t>(r, key, u"PathLossOutPpm", 0);
    path.loss_in_ppm = read_number<uint32_t>(r, key, u"PathLossInPpm", 0);
    path.loss_seed = read_number<uint32_t>(r, key, u"PathLossSeed", path.loss_seed);
    return path;
}

// A tap adapter's key gets what its interfaces say, so that whoever reads
// the key (the frame tool's route record, the service) sees the adapter the
// driver sees.
void write_back(const adapter_description& d)
{
    std::shared_ptr<machine::registry_store> r = machine::registry();
    machine::key_id key;
    // A key that does not open is passed over silently, and the adapter is made all the same.
    if (!r || !nt::success(r->open_key(machine::no_key, std::u16string(network_class_key) + u"\\" + d.key_name, key)))
        return;
    static const char16_t hex[] = u"0123456789ABCDEF";
    std::u16string mac;
    // High half first and no separators, a form parse_mac reads back: 0x1A becomes "1A".
    for (uint8_t b : d.mac)
        mac += hex[b >> 4], mac += hex[b & 15];
    r->transact([&] {
        // The first write that fails skips the rest, and its status is what the transaction is
        // given.
        nt::status s = r->set_value(key, u"NetworkAddress", machine::reg_sz, machine::reg_sz_bytes(mac));
        if (nt::success(s))
            s = r->set_value(key, u"IfIndex", machine::reg_dword, machine::reg_dword_bytes(d.if_index));
        if (nt::success(s))
            s = r->set_value(key, u"MTU", machine::reg_dword, machine::reg_dword_bytes(d.mtu));
        // A qword, since a dword ends at 4,294,967,295 and a 10 Gbit/s link needs 10,000,000,000.
        if (nt::success(s))
            s = r->set_value(key, u"LinkSpeed", machine::reg_qword, machine::reg_qword_bytes(d.xmit_link_speed));
        return s;
    });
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
    // The index moves on at every continue too, so a subkey that is passed over does not stop the
    // walk; the first enum_key that fails ends it.
    for (uint32_t i = 0; nt::success(r->enum_key(class_key, i, name)); ++i) {
        machine::key_id key;
        if (!nt::success(r->open_key(class_key, name, key)))
            continue;
        described_adapter a;
        adapter_description& d = a.description;
        d.key_name = name;
        // A subkey without this value is not taken for an adapter, and no note is made of it.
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
        // One value sets both directions; write_back stores only the sending speed, so a tap
        // adapter's receive speed reads back as that.
        d.xmit_link_speed = d.rcv_link_speed = read_number<uint64_t>(*r, key, u"LinkSpeed", 1'000'000'000);
        if (!read_text(*r, key, u"Backend", a.backend) || a.backend.empty())
            a.backend = u"sim";
        std::u16string text;
        if (read_text(*r, key, u"TapName", text))
            machine::to_utf8(text, a.tap.tap);
        if (read_text(*r, key, u"WireName", text))
            machine::to_utf8(text, a.tap.wire);
        if (read_text(*r, key, u"Namespace", text))
            machine::to_utf8(text, a.tap.net_namespace);
        std::string wrong;
        // Read whatever the backend, so a tap key with a bad PathRouters also gets a note, though
        // only the sim backend uses the path. The adapter is listed either way.
        a.path = read_path(*r, key, wrong);
        if (!wrong.empty()) {
            std::string key_text;
            machine::to_utf8(name, key_text);
            notes.push_back("adapter " + key_text + ": " + wrong + "; no simulated path");
        }
        out.push_back(std::move(a));
    }
    return out;
}

std::unique_ptr<adapter> make_described_adapter(const described_adapter& described, std::string& why)
{
    if (described.backend == u"sim")
        return std::make_unique<sim_adapter>(described.description, described.path);
    if (described.backend == u"tap") {
        // A copy, as described is const and open_tap_wire may fill in what the interfaces say;
        // write_back and the adapter both use the copy.
        adapter_description d = described.description;
        std::unique_ptr<tap_wire> w = open_tap_wire(described.tap, d, why);
        if (!w)
            return nullptr;
        write_back(d);
        return std::make_unique<adapter>(d, std::move(w));
    }
    std::string name;
    machine::to_utf8(described.backend, name);
    why = "backend " + name + " is not available here";
    return nullptr;
}

}  // namespace ndis
