// status_record.cpp: the reader of the "@stat_infos" reply: a small
// tokenizer for the driver's flat JSON objects and the table that maps each
// key to its member of stat_info.
#include "dll/web/status_record.h"

#include <cstring>

#include "common/address/address_parse.h"
#include "common/text/number_scan.h"

namespace web {

namespace {

// Reads the driver's "@stat_infos" reply, a bracketed list of flat objects, into stat_info
// records. parse_stat_infos cuts one object after another off the front of the text;
// stat_info_tokenize turns each into key and value strings, and record_from walks the field table
// while store converts each string into bytes at its member's offset. The readers share no state:
// each reports through consumed how far it got, and its caller moves on by that amount.
bool is_blank(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

std::size_t skip_blanks(std::u16string_view text, std::size_t at)
{
    while (at < text.size() && is_blank(text[at])) ++at;
    return at;
}

// Selects the conversion in store and with it the bytes written: 4 for i32, u32 and ipv4, 8 for
// i64, 1 for flag, 16 for ipv6, 6 for mac, and two per unit for text.
enum class kind : uint8_t { i32, u32, i64, flag, ipv4, ipv6, mac, text };

struct field {
    const char16_t* key;
    std::size_t offset;
    kind how;
    std::size_t units = 0;   // text: the array's code units
};

// Key and offset come from the same member name, so renaming a member also changes the key looked
// up in the reply.
#define F(m, k) {u## #m, offsetof(stat_info, m), kind::k}
const field fields[] = {
    F(rx_speed, i32), F(tx_speed, i32), F(total_rx_speed, i32), F(total_tx_speed, i32),
    F(rx_scale, i32), F(tx_scale, i32), F(curr_rx_scale, i32), F(curr_tx_scale, i32),
    F(cps, i32), F(rx_cps, i32), F(tx_cps, i32),
    F(rx_cnt, i64), F(tx_cnt, i64), F(rx_data_cnt, i64), F(tx_data_cnt, i64), F(rx_bytes, i64), F(tx_bytes, i64),
    F(rx_perc_v4, i32), F(rx_perc_v6, i32), F(ping_time, i32), F(ping_val, i32), F(min_delay, i32),
    F(tx_shape_fast, i64), F(tx_shape_slow, i64), F(rx_shape_slow, i64), F(tx_cps_slow, i32), F(rx_cps_slow, i32),
    F(tcp_cnt, i32), F(udp_cnt, i32), F(tcp_udp_cnt, i32), F(tx_queue_bytes, i32), F(tx_queue_level, i32),
    F(rx_rwin_reduce_bytes, i32), F(rx_rwin_reduce_level, i32), F(latency, i32), F(latency_mode, i32),
    F(rx_drops, u32), F(tx_drops, u32), F(is_port_open, flag), F(budget_level, i32), F(tx_shape_effect, i32),
    F(tx_shape_effect_max, u32), F(stat_info_used, flag), F(compatibility, flag), F(barred, flag),
    F(is_bridged, flag), F(is_raw_ip, flag), F(variance, u32), F(variance_certainty, i32), F(variance_index, u32),
    F(assert_count, u32), F(is_wan_adapter, flag), F(is_routed, flag), F(disp_ping_time, flag),
    F(rx_framing_bits, u32), F(tx_framing_bits, u32), F(rx_ACCM, u32), F(tx_ACCM, u32), F(rx_compr_type, u32),
    F(tx_compr_type, u32), F(is_ipv6, flag), F(ip_addr, ipv4), F(ip_addr_v6, ipv6), F(subnet_mask, ipv4),
    F(prefix_len, i32), F(net_ip, ipv4), F(ping_dest, ipv4), F(ping_dest_v6, ipv6), F(interface_mac, mac),
    F(router_mac, mac), F(router_mac_v6, mac), F(router_ip, ipv4), F(router_ip_v6, ipv6), F(route_changed, flag),
    {u"conn_name", offsetof(stat_info, conn_name), kind::text, 256},
    F(interface_type, u32), F(link_speed_rx, i64), F(link_speed_tx, i64), F(error_rate, u32), F(is_wifi, flag),
};
#undef F

void store(stat_info& record, const field& f, const std::u16string& value)
{
    // The write goes by offset with no type check, so a field's kind must match its member's size
    // or the neighbouring member is overwritten.
    auto* at = reinterpret_cast<uint8_t*>(&record) + f.offset;
    switch (f.how) {
    case kind::i32:
    case kind::u32: {
        // Both read the same digits; a "-" gives the two's complement bits.
        const uint32_t v = uint32_t(cl::str_to_int64(value, false));
        std::memcpy(at, &v, 4);
        break;
    }
    case kind::i64: {
        const int64_t v = cl::str_to_int64(value, false);
        std::memcpy(at, &v, 8);
        break;
    }
    case kind::flag:
        *at = value == u"true" ? 1 : 0;
        break;
    case kind::ipv4: {
        cl::ip_adr a;
        cl::parse_ipv4_loose_w(a, value);
        std::memcpy(at, a.b.data(), 4);
        break;
    }
    case kind::ipv6: {
        cl::dual_ip_adr a;
        cl::parse_ip_prefix_w(a, value.c_str());
        std::memcpy(at, a.b.data(), 16);
        break;
    }
    case kind::mac: {
        cl::eth_adr a;
        cl::parse_mac_w(a, value);
        std::memcpy(at, a.b.data(), 6);
        break;
    }
    case kind::text: {
        // Cut to fit: nothing is written past the member, the NUL included.
        auto* out = reinterpret_cast<char16_t*>(at);
        // Clearing the whole array first supplies the ending NUL; a slot name of 24 units takes at
        // most 23 from the value.
        std::memset(out, 0, f.units * 2);
        const std::size_t n = std::min(value.size(), f.units - 1);
        std::memcpy(out, value.data(), n * 2);
        break;
    }
    }
}

stat_info record_from(const json_pairs& map)
{
    stat_info r;
    // Clears padding and members without a table row too; size must therefore be set after it.
    std::memset(&r, 0, sizeof r);
    r.size = stat_info_size;
    // value_of returns a reference, so the fallback for a missing key has to outlive the call.
    static const std::u16string none;
    auto value_of = [&](const std::u16string& key) -> const std::u16string& {
        const auto it = map.find(key);
        return it == map.end() ? none : it->second;
    };
    for (const field& f : fields) store(r, f, value_of(f.key));
    for (int n = 1; n <= 10; ++n) {
        // Keys count from 1 and slots from 0: "slot10_speed" goes to slots[9]. Adding to '0' gives
        // a digit only up to 9, so 10 is spelled out.
        const std::u16string number = std::u16string(n == 10 ? u"10" : std::u16string(1, char16_t(u'0' + n)));
        stat_slot& slot = r.slots[n - 1];
        // The offset is measured from the start of the record, not of the slot, because store adds
        // it to the record's address.
        const field speed{u"", std::size_t(reinterpret_cast<uint8_t*>(&slot.speed) - reinterpret_cast<uint8_t*>(&r)),
                          kind::u32};
        const field name{u"", std::size_t(reinterpret_cast<uint8_t*>(slot.name) - reinterpret_cast<uint8_t*>(&r)),
                         kind::text, 24};
        store(r, speed, value_of(u"slot" + number + u"_speed"));
        store(r, name, value_of(u"slot" + number + u"_name"));
    }
    return r;
}

}  // namespace

std::u16string read_json_quoted(std::u16string_view text, std::size_t& consumed)
{
    std::u16string out;
    // The caller has checked that the text begins with a quote, which is skipped here.
    std::size_t i = 1;
    while (i < text.size()) {
        const char16_t c = text[i];
        if (c == u'\\') {
            // The unit after a backslash is kept as it stands: \" gives a quote and \n gives the
            // letter n.
            if (i + 1 < text.size()) out += text[i + 1];
            i += 2;
            continue;
        }
        if (c == u'"') {
            consumed = i + 1;
            return out;
        }
        out += c;
        ++i;
    }
    // Without a closing quote the rest is the value. The size is reported, not i, which a final
    // backslash leaves one past the end.
    consumed = text.size();
    return out;
}

std::u16string read_json_token(std::u16string_view text, std::u16string_view delimiters, std::size_t& consumed)
{
    // consumed stays untouched here, so callers set it to 0 beforehand.
    if (text.empty()) return {};
    if (text.front() == u'"') return read_json_quoted(text, consumed);
    std::size_t end = text.find_first_of(delimiters);
    if (end == std::u16string_view::npos) end = text.size();
    // Stops at the delimiter, which the caller still has to see. Trailing blanks count as consumed
    // but are cut from the token: "12 ," gives "12" and 3.
    consumed = end;
    std::size_t last = end;
    while (last > 0 && is_blank(text[last - 1])) --last;
    return std::u16string(text.substr(0, last));
}

std::u16string read_json_array(std::u16string_view text, std::size_t& consumed)
{
    bool quoted = false;
    for (std::size_t i = 1; i < text.size(); ++i) {
        const char16_t c = text[i];
        // Brackets inside quotes do not end the array, and an escaped quote does not end the
        // string: ["a]",1] gives "a]",1 and consumes 8 units.
        if (quoted && c == u'\\') {
            ++i;
        } else if (c == u'"') {
            quoted = !quoted;
        } else if (!quoted && c == u']') {
            consumed = i + 1;
            return std::u16string(text.substr(1, i - 1));
        }
    }
    consumed = text.size();
    return std::u16string(text.substr(text.empty() ? 0 : 1));
}

bool stat_info_tokenize(const std::u16string& source, json_pairs& map, std::size_t& consumed)
{
    const std::u16string_view text(source);
    std::size_t at = skip_blanks(text, 0);
    if (at >= text.size() || text[at] != u'{') return false;
    at = skip_blanks(text, at + 1);
    json_pairs pairs;
    auto done = [&] {
        // Pairs reach the caller's map only here, so a false return leaves both map and consumed
        // unchanged. A key that occurs twice keeps its later value.
        for (auto& p : pairs) map[p.first] = std::move(p.second);
        consumed = at;
        return true;
    };
    for (;;) {
        std::size_t took = 0;
        const std::u16string name = read_json_token(text.substr(at), u":", took);
        // This also keeps the loop finite: a name that is not empty has consumed at least one
        // unit, so each round moves forward.
        if (name.empty()) return false;
        at = skip_blanks(text, at + took);
        if (at < text.size() && text[at] == u':') at = skip_blanks(text, at + 1);
        took = 0;
        std::u16string value;
        if (at < text.size() && text[at] == u'[')
            value = read_json_array(text.substr(at), took);
        else
            value = read_json_token(text.substr(at), u",}", took);
        at = skip_blanks(text, at + took);
        pairs[name] = std::move(value);
        // Text that ends after a value or a comma counts as a complete object, even without the
        // closing brace.
        if (at >= text.size()) return done();
        if (text[at] == u',') {
            if (++at >= text.size()) return done();
        } else if (text[at] == u'}') {
            ++at;
            return done();
        }
        at = skip_blanks(text, at);
    }
}

void parse_stat_infos(const std::u16string& source, vector_stat_info& records)
{
    // Records are appended, never cleared; a reply that does not begin with a bracket adds none.
    if (source.empty() || source.front() != u'[') return;
    std::u16string text = source.substr(1);
    for (;;) {
        text.erase(0, skip_blanks(text, 0));
        json_pairs map;
        std::size_t consumed = 0;
        // Ends the whole parse at the first object that cannot be read; records added before it
        // stay.
        if (!stat_info_tokenize(text, map, consumed)) return;
        text.erase(0, std::min(consumed, text.size()));
        records.push_back(record_from(map));
        text.erase(0, skip_blanks(text, 0));
        if (text.empty()) return;
        if (text.front() == u',') {
            text.erase(0, 1);
            if (text.empty()) return;
        } else if (text.front() == u']') {
            return;
        }
    }
}

}  // namespace web
