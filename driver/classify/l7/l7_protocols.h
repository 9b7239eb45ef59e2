// l7_protocols.h: the layer-7 protocol table (ids 0 to 59 with their filter
// and display names and bulk sizes) and the registry built from it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cl {
class tracer;
}

// Protocol ids as connections store them (7-bit field). "_c": this PC is the
// client of the protocol; "_s": it is the server.
enum l7_prot : int {
    l7_unknown = 0,
    l7_unknown_bulk = 1,
    l7_http_c = 2,
    l7_http_s = 3,
    l7_rtsp_c = 4,
    l7_rtsp_s = 5,
    l7_sip_c = 6,
    l7_sip_s = 7,
    l7_telnet = 8,
    l7_ssh = 9,
    l7_ssl_c = 10,
    l7_ssl_s = 11,
    l7_dns_c = 12,
    l7_dns_s = 13,
    l7_ntp = 14,
    l7_pop3_c = 15,
    l7_pop3_s = 16,
    l7_smtp_c = 17,
    l7_smtp_s = 18,
    l7_nntp_c = 19,
    l7_nntp_s = 20,
    l7_ftpcmd_c = 21,
    l7_ftpcmd_s = 22,
    l7_imap4_c = 23,
    l7_imap4_s = 24,
    l7_irc_c = 25,
    l7_irc_s = 26,
    l7_torrent = 27,
    l7_kademlia = 28,
    l7_e2k = 29,
    l7_e2k_s = 30,
    l7_e2k_c = 31,
    l7_e2k_cc = 32,
    l7_gnutella = 33,
    l7_dc_c = 34,
    l7_dc_s = 35,
    l7_dc_cc = 36,
    l7_fasttrack = 37,
    l7_hstream_c = 38,
    l7_hstream_s = 39,
    l7_ftpdata = 40,
    l7_rtp = 41,
    l7_rpc = 42,
    l7_ssh_bulk = 43,
    l7_ssl_c_bulk = 44,
    l7_ssl_s_bulk = 45,
    l7_http_c_bulk = 46,
    l7_http_s_bulk = 47,
    l7_bstream_c = 48,
    l7_bstream_s = 49,
    l7_rtmp_c = 50,
    l7_rtmp_s = 51,
    l7_teredo = 52,
    l7_teredo_bulk = 53,
    l7_mpeg_dash_c = 54,
    l7_mpeg_dash_s = 55,
    l7_ssl_spdy_c = 56,
    l7_ssl_spdy_s = 57,
    l7_quic_c = 58,
    l7_quic_s = 59,
};
inline constexpr int l7_protocol_count = 60;

// One row: several rows may share a filter name (it then selects them all);
// display names are unique. bulk_size is the packet size limit of the
// layer-7 filter condition while bulk detection is on, -1 for none.
struct l7_protocol_row {
    const char* filter_name;
    const char* display_name;
    int id;
    int bulk_size;
};
// The rows in their fixed order, which is also the "protnames" order; not
// sorted by id.
extern const l7_protocol_row l7_protocol_table[l7_protocol_count];

// Orders filter names by ASCII letters without regard to case, the shorter
// name first when one is a prefix of the other.
struct l7_name_less {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

struct l7_registry {
    int bulk_size[l7_protocol_count] = {};
    std::map<std::string, int, l7_name_less> id_by_name;   // first row of each name
    int group_id[l7_protocol_count] = {};                  // id of the first row with the same name
    const char* display_name[l7_protocol_count] = {};
    const char* filter_name[l7_protocol_count] = {};
};

// Fills the registry from the table in table order.
void l7_registry_create(l7_registry& registry);
// The driver's one registry, built on first use and never changed after.
const l7_registry& the_l7_registry();

// Look-ups by id take 0 to 59 (the values of a connection's protocol field).
int l7_bulk_size(int id);
int l7_group_id(int id);
const char* l7_display_name(int id);
const char* l7_filter_name(int id);
// The id of the first row with that filter name, in any letter case.
std::optional<int> l7_id_by_name(std::string_view filter_name);
// The ids of every row whose filter name equals the name in any letter
// case, in table order (empty for an unknown name): what a layer-7 filter
// condition selects.
std::vector<int> l7_ids_by_filter_name(std::string_view filter_name);

// The command "protnames": the filter names in table order, one a line,
// a name equal to the one printed just before it left out.
void l7_protocols_print(cl::tracer* out);
