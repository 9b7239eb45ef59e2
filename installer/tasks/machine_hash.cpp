// machine_hash.cpp: the machine hash and the processor texts.
#include "installer/tasks/machine_hash.h"

#include <set>
#include <vector>

#include "common/digest/md5.h"
#include "common/format/format.h"
#include "common/registry/winreg_key.h"
#include "common/security/admin.h"
#include "common/sysinfo/os_names.h"
#include "common/text/convert.h"
#include "installer/tasks/setup_registry.h"
#include "platform/net/ip_helper.h"

namespace setup {
namespace {

// The second search cannot fail once the first has found a character, so the length never wraps: "
// AMD " gives first 2 and last 4, hence 3 characters.
std::string trimmed(const char* text)
{
    std::string s(text);
    const size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// Collects the ServiceName of each readable subkey in its stored letter case. A missing
// NetworkCards key gives an empty set, and primary_mac_text then accepts no adapter.
std::set<std::string> registered_cards()
{
    std::set<std::string> names;
    cl::winreg_key key;
    if (!cl::winreg_open(key, u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards",
                         win::hkey_local_machine, win::key_read))
        return names;
    std::vector<std::u16string> subkeys;
    winreg_enum_subkeys(key, subkeys);
    for (const std::u16string& sub : subkeys) {
        cl::winreg_key card;
        std::string service;
        if (cl::winreg_open(card, (u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkCards\\" + sub).c_str(),
                            win::hkey_local_machine, win::key_read) &&
            cl::winreg_query_narrow_string(card, u"ServiceName", service) && !service.empty())
            names.insert(service);
    }
    return names;
}

}  // namespace

// The names are shifted against those in cl: this one returns the family and model text, while
// cpu_id_text returns what cl calls the signature.
std::string cpu_signature_text(const cl::cpuid_info& record) { return cl::cpu_family_model_text(record); }
std::string cpu_id_text(const cl::cpuid_info& record) { return cl::cpu_signature_text(record); }

uint64_t machine_hash_of_text(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    // The low byte goes first whatever the processor's byte order, so u'A' adds 41 00.
    for (char16_t c : text) {
        bytes.push_back(uint8_t(c & 0xFF));
        bytes.push_back(uint8_t(c >> 8));
    }
    cl::md5_context ctx;
    uint8_t digest[16];
    cl::md5_digest(ctx, bytes.data(), bytes.size(), digest);
    uint64_t v = 0;
    // Runs from byte 7 down so that digest[0] ends up lowest: 01 02 03 04 05 06 07 08 becomes
    // 0x0807060504030201.
    for (int i = 7; i >= 0; --i) v = v << 8 | digest[i];
    return v;
}

std::string primary_mac_text()
{
    const std::set<std::string> cards = registered_cards();
    uint32_t size = 16384;
    std::vector<uint8_t> buffer;
    uint32_t result;
    // On overflow the call stores the size it needs, and the next pass allocates that much. The
    // second condition ends the loop when no larger size was asked for, so it cannot repeat with
    // the same buffer.
    do {
        buffer.assign(size, 0);
        result = iphlp::get_adapters_info(reinterpret_cast<iphlp::ip_adapter_info*>(buffer.data()), &size);
    } while (result == iphlp::error_buffer_overflow && size > buffer.size());
    std::string ethernet = "z", wireless = "z";   // "z" sorts after every address text
    if (result == iphlp::no_error) {
        for (auto* a = reinterpret_cast<const iphlp::ip_adapter_info*>(buffer.data()); a; a = a->next) {
            // The two low bits of the first byte mark multicast and locally administered
            // addresses: 02 is skipped, 3c passes.
            const bool is_ethernet = a->type == iphlp::if_type_ethernet_csmacd;
            if (a->address_length != 6 || (!is_ethernet && a->type != iphlp::if_type_ieee80211) ||
                (a->address[0] & 0x03))
                continue;
            std::string name(a->adapter_name);
            // The lookup in the set is case-sensitive, so the adapter name is brought to upper
            // case first.
            for (char& c : name)
                if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
            if (!cards.contains(name)) continue;
            const std::string text = cl::format("%02x:%02x:%02x:%02x:%02x:%02x", a->address[0], a->address[1],
                                                a->address[2], a->address[3], a->address[4], a->address[5]);
            std::string& candidate = is_ethernet ? ethernet : wireless;
            // Fixed-width lower-case hexadecimal text sorts like the address bytes, so the minimum
            // does not depend on the order in which adapters are listed.
            if (text < candidate) candidate = text;
        }
    }
    // A length above 1 tells a real address from the "z" start value. An Ethernet address wins
    // even over a lower wireless one.
    if (ethernet.size() > 1) return ethernet;
    if (wireless.size() > 1) return wireless;
    return {};
}

std::u16string machine_id_text()
{
    const cl::cpuid_info& cpu = cl::cpuid_record();
    const std::u16string sid = cl::computer_account_sid();
    const std::u16string card = cl::to_wide(cl::cp_acp, primary_mac_text());
    if (sid.empty() && card.empty()) return {};
    // This text is the input of the hash, so changing the order, separators or trimming changes
    // newly computed hashes. An unknown SID or card leaves its field empty but keeps the
    // separator.
    std::u16string text = cl::format(u"%?; %x; %?; ", cl::to_wide(cl::cp_acp, trimmed(cpu.vendor)), cpu.signature(),
                                     cl::to_wide(cl::cp_acp, trimmed(cpu.brand)));
    return text + cl::format(u"%?; %?; ", sid, card);
}

// A stored value is taken as it stands and nothing is recomputed. When the key cannot be opened or
// created, record.hash keeps its former content.
void machine_hash_get(machine_hash& record)
{
    cl::winreg_key key;
    if (!cl::winreg_create(key, record.key_path.c_str(), win::hkey_local_machine, win::reg_option_non_volatile,
                           win::key_all_access))
        return;
    std::u16string stored;
    if (cl::winreg_query_string(key, u"hash4", stored)) {
        record.hash = stored;
        return;
    }
    record.hash = cl::format(u"%016x", machine_hash_of_text(machine_id_text()));
    // The size is in bytes and counts the terminating zero: 16 digits take 17 * 2 = 34 bytes.
    cl::winreg_set_value(key, u"hash4", record.hash.c_str(), uint32_t((record.hash.size() + 1) * sizeof(char16_t)),
                         win::reg_sz);
}

machine_hash& process_machine_hash()
{
    // Built on the first call and shared from then on; key_path is empty until a caller fills it,
    // and the functions above and below need it.
    static machine_hash record;
    return record;
}

void machine_hash_reset(machine_hash& record, bool wanted)
{
    record.wanted = wanted;
    {
        cl::winreg_key key;
        if (cl::winreg_open(key, record.key_path.c_str(), win::hkey_local_machine, win::key_all_access)) {
            cl::winreg_delete_value(key, u"hash");
            // With consent "hash4" stays, so the machine keeps its earlier hash across setups.
            if (!wanted) cl::winreg_delete_value(key, u"hash4");
        }
    }
    // Cleared before the early return, so that without consent machine_hash_query_param yields
    // nothing.
    record.hash.clear();
    if (!wanted) return;
    cl::winreg_key key;
    if (cl::winreg_open(key, record.key_path.c_str(), win::hkey_local_machine, win::key_all_access))
        cl::winreg_query_string(key, u"hash4", record.hash);
    // Reached with an empty hash when the key or value is absent; machine_hash_get creates the
    // key, which the opens above do not.
    if (record.hash.empty()) machine_hash_get(record);
}

std::u16string machine_hash_query_param(const machine_hash& record)
{
    return record.hash.empty() ? std::u16string() : u"&hash4=" + record.hash;
}

}  // namespace setup
