// system_queries.cpp: event names, idle time, firmware strings, addresses,
// fonts and the product key's path.
#include "demon/system/system_queries.h"

#include <algorithm>
#include <iterator>

#include "common/format/format.h"
#include "platform/fonts/font_families.h"
#include "platform/net/ip_helper.h"
#include "platform/net/winsock.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sysinfo/last_input.h"

namespace demon {
namespace {

// Turns power and session event codes into text and answers questions about the system: idle time,
// virtual firmware strings, adapter addresses, fonts and a registry path. The public functions
// share no changing state and need no order of calls. The helpers before them hold the lookups and
// tests; power_name answers null for a code without a name, and its caller then prints the number.
const char* power_name(uint32_t code)
{
    static const char* const names[] = {
        "PBT_APMQUERYSUSPEND",   "PBT_APMQUERYSTANDBY",    "PBT_APMQUERYSUSPENDFAILED", "PBT_APMQUERYSTANDBYFAILED",
        "PBT_APMSUSPEND",        "PBT_APMSTANDBY",         "PBT_APMRESUMECRITICAL",     "PBT_APMRESUMESUSPEND",
        "PBT_APMRESUMESTANDBY",  "PBT_APMBATTERYLOW",      "PBT_APMPOWERSTATUSCHANGE",  "PBT_APMOEMEVENT",
    };
    if (code < std::size(names)) return names[code];
    if (code == 0x12) return "PBT_APMRESUMEAUTOMATIC";
    if (code == 0x8013) return "PBT_POWERSETTINGCHANGE";
    return nullptr;
}

// The (structure type, field offset) pairs whose strings are examined.
struct smbios_field {
    uint8_t type, offset;
};
constexpr smbios_field examined[] = {{1, 4}, {1, 5}, {1, 6}, {1, 7},  {2, 4},
                                     {2, 5}, {2, 6}, {2, 7}, {2, 8}, {2, 10}};

// Only the examined text is folded to lower case, so word itself must stay in lower case.
bool says_virtual(const std::string& s)
{
    static const std::string word = "virtual";
    return std::search(s.begin(), s.end(), word.begin(), word.end(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? char(a + 32) : a) == b;
           }) != s.end();
}

bool listed_type(uint32_t type)
{
    // other, Ethernet, PPP, IEEE 802.11, PPP multilink, mobile broadband
    for (uint32_t t : {1u, 6u, 23u, 71u, 108u, 243u, 244u})
        if (type == t) return true;
    return false;
}

// Needs Winsock started by the caller. A failure gives empty text, which local_addresses_text
// takes as a reason to skip the address.
std::u16string address_text(const iphlp::socket_address& a)
{
    std::u16string text(256, u'\0');
    uint32_t length = uint32_t(text.size());
    int r = winsock::wsa_address_to_string_w(a.sockaddr, uint32_t(a.length), nullptr, text.data(), &length);
    // WSAEFAULT means that 256 characters were too few; length then holds the number needed for
    // the second try.
    if (r != 0 && winsock::wsa_get_last_error() == winsock::wsaefault) {
        text.assign(length, u'\0');
        r = winsock::wsa_address_to_string_w(a.sockaddr, uint32_t(a.length), nullptr, text.data(), &length);
    }
    if (r != 0) return std::u16string();
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    return text;
}

}  // namespace

std::string power_event_name(uint32_t code, uint32_t data)
{
    if (const char* name = power_name(code)) return cl::format("WM_POWERBROADCAST %? %x", name, data);
    return cl::format("WM_POWERBROADCAST %? %x", code, data);
}

std::string session_event_name(uint32_t code, uint32_t session)
{
    static const char* const texts[] = {"console connect",   "console disconnect", "console remote connect",
                                        "console remote disconnect", "session logon", "session logoff",
                                        "session lock",      "session unlock"};
    // Session codes start at 1: 7 picks texts[6], "session lock", while 0 and 9 fall through to
    // the unknown text.
    if (code >= 1 && code <= std::size(texts)) return texts[code - 1];
    return cl::format("unknown (%? %x)", code, session);
}

bool user_idle(uint32_t now, uint32_t last_input)
{
    // The unsigned subtraction survives the tick counter's wrap after about 49.7 days: now 100 and
    // last_input 0xFFFFFF9C give 200 ms. A distance of 2^31 ms or more turns negative and counts
    // as idle.
    const int32_t idle = int32_t(now - last_input);
    return idle < 0 || uint32_t(idle) > user_idle_threshold_ms;
}

bool user_idle_ms()
{
    win::lastinputinfo info;
    if (!win::get_last_input_info(&info)) return false;
    return user_idle(win::get_tick_count(), info.time);
}

bool smbios_is_virtual(const std::vector<cl::smbios_entry>& entries)
{
    std::vector<std::string> found;
    for (const smbios_field& f : examined) {
        // Only the first structure of a type is examined, even when the table holds several.
        auto e = std::find_if(entries.begin(), entries.end(), [&](const cl::smbios_entry& x) { return x.type == f.type; });
        if (e == entries.end()) {
            found.emplace_back();
            continue;
        }
        // Offsets count from the structure's start; its four header bytes are not in the formatted area.
        const size_t at = size_t(f.offset) - 4;
        if (at >= e->formatted.size()) continue;
        const uint8_t number = uint8_t(e->formatted[at]);
        // String numbers count from 1 and 0 means no string, so number 2 reads strings[1]; a
        // number beyond the list is ignored.
        if (number > 0 && number <= e->strings.size()) found.push_back(e->strings[number - 1]);
    }
    return std::any_of(found.begin(), found.end(), says_virtual);
}

bool local_addresses_text(std::vector<std::u16string>& ipv4, std::vector<std::u16string>& other)
{
    ipv4.clear();
    other.clear();
    winsock::wsadata wsa;
    // Once this succeeds, each way out must call wsa_cleanup, since Winsock counts its startups.
    if (winsock::wsa_startup(0x0202, &wsa) != 0) return false;
    const uint32_t flags = iphlp::gaa_flag_skip_anycast | iphlp::gaa_flag_skip_multicast | iphlp::gaa_flag_skip_dns_server;
    // The 64-bit elements give the adapter records their alignment; 448 bytes are 56 of them.
    std::vector<uint64_t> buffer(448 / sizeof(uint64_t));
    uint32_t size = 448;
    auto* list = reinterpret_cast<iphlp::ip_adapter_addresses*>(buffer.data());
    uint32_t r = iphlp::get_adapters_addresses(winsock::af_unspec, flags, nullptr, list, &size);
    if (r == iphlp::error_buffer_overflow) {
        // Rounds up to whole elements: a needed size of 1000 gives 126 of them, or 1008 bytes.
        // There is one retry, so a list that grows again in between ends in false.
        buffer.assign(size / sizeof(uint64_t) + 1, 0);
        list = reinterpret_cast<iphlp::ip_adapter_addresses*>(buffer.data());
        r = iphlp::get_adapters_addresses(winsock::af_unspec, flags, nullptr, list, &size);
    }
    if (r != 0) {
        winsock::wsa_cleanup();
        return false;
    }
    for (const iphlp::ip_adapter_addresses* a = list; a; a = a->next) {
        if (!listed_type(a->if_type)) continue;
        for (const iphlp::ip_adapter_unicast_address* u = a->first_unicast_address; u; u = u->next) {
            const std::u16string text = address_text(u->address);
            if (text.empty()) continue;
            (u->address.sockaddr->family == winsock::af_inet ? ipv4 : other).push_back(text);
        }
    }
    winsock::wsa_cleanup();
    return true;
}

bool font_installed(std::u16string_view face, void*)
{
    gui::logfont_w font;
    font.charset = gui::default_charset;
    // A face longer than 31 characters is cut to leave room for the closing null, and the search
    // is then for the shortened name.
    const size_t n = std::min<size_t>(face.size(), gui::lf_facesize - 1);
    std::copy(face.begin(), face.begin() + ptrdiff_t(n), font.face_name);
    bool found = false;
    gui::enum_font_families_ex_w(
        nullptr, &font,
        [](const gui::logfont_w*, const void*, uint32_t, intptr_t param) -> int32_t {
            *reinterpret_cast<bool*>(param) = true;
            return 0;   // the first one answers the question
        },
        reinterpret_cast<intptr_t>(&found), 0);
    return found;
}

std::u16string product_registry_key(std::u16string_view name, uint32_t version)
{
    // The name goes in as it is, so a backslash inside it would add a key level.
    return u"Software\\Tumo\\" + std::u16string(name) + u"\\" + cl::format(u"%,.2?", version);
}

}  // namespace demon
