// protocol_class_table.cpp: the 60 protocol classes with their group names.
#include "dll/web/protocol_class_table.h"

#include <algorithm>

#include "common/strutil/compare.h"

namespace web {

namespace {

// Maps a protocol class id to its name and a name, in any letter case, back to its id. The
// constructor walks the constant rows once and fills a vector for the first direction and a map
// for the second. Lookups only read these two, and protocol_classes() hands out one shared const
// table built on its first call.
struct class_row {
    const char* name;
    const char* group;
};

// By id; several classes share a group.
const class_row rows[protocol_class_table::class_count] = {
    {"Unknown", "UNKNOWN"},         {"Unknown_Bulk", "UNKNOWN_BULK"}, {"HTTP_C", "HTTP_C"},
    {"HTTP_S", "HTTP_S"},           {"RTSP_C", "RTSP_C"},             {"RTSP_S", "RTSP_S"},
    {"SIP_C", "SIP_C"},             {"SIP_S", "SIP_S"},               {"Telnet", "TELNET"},
    {"SSH", "SSH"},                 {"SSL_C", "SSL_C"},               {"SSL_S", "SSL_S"},
    {"DNS_C", "DNS_C"},             {"DNS_S", "DNS_S"},               {"NTP", "NTP"},
    {"POP3_C", "POP3_C"},           {"POP3_S", "POP3_S"},             {"SMTP_C", "SMTP_C"},
    {"SMTP_S", "SMTP_S"},           {"NNTP_C", "NNTP_C"},             {"NNTP_S", "NNTP_S"},
    {"FTPCMD_C", "FTPCMD_C"},       {"FTPCMD_S", "FTPCMD_S"},         {"IMAP4_C", "IMAP4_C"},
    {"IMAP4_S", "IMAP4_S"},         {"IRC_C", "IRC_C"},               {"IRC_S", "IRC_S"},
    {"Torrent", "TORRENT"},         {"Kademlia", "KADEMLIA"},         {"E2K", "E2K"},
    {"E2K_S", "E2K"},               {"E2K_C", "E2K"},                 {"E2K_CC", "E2K"},
    {"Gnutella", "GNUTELLA"},       {"DC_C", "DIRECTCONNECT"},        {"DC_S", "DIRECTCONNECT"},
    {"DC_CC", "DIRECTCONNECT"},     {"Fasttrack", "FASTTRACK"},       {"HSTREAM_C", "HSTREAM_C"},
    {"HSTREAM_S", "HSTREAM_S"},     {"FTPDATA", "FTPDATA"},           {"RTP", "RTP"},
    {"RPC", "RPC"},                 {"SSH_BULK", "SSH_BULK"},         {"SSL_C_Bulk", "SSL_C_BULK"},
    {"SSL_S_Bulk", "SSL_S_BULK"},   {"HTTP_C_Bulk", "HTTP_C_BULK"},   {"HTTP_S_Bulk", "HTTP_S_BULK"},
    {"BSTREAM_C", "BSTREAM_C"},     {"BSTREAM_S", "BSTREAM_S"},       {"RTMP_C", "RTMP_C"},
    {"RTMP_S", "RTMP_S"},           {"TEREDO", "TEREDO"},             {"TEREDO_Bulk", "TEREDO_BULK"},
    {"MPEG_DASH_C", "MPEG_DASH_C"}, {"MPEG_DASH_S", "MPEG_DASH_S"},   {"SSL_SPDY_C", "SSL_SPDY_C"},
    {"SSL_SPDY_S", "SSL_SPDY_S"},   {"QUIC_C", "QUIC_C"},             {"QUIC_S", "QUIC_S"},
};

}  // namespace

bool protocol_class_table::case_less::operator()(const std::string& a, const std::string& b) const
{
    // Names that differ only in letter case compare as 0, so neither is less than the other and
    // the map holds them as one key.
    const int c = cl::strnicmp_len(a.data(), a.size(), b.data(), b.size());
    return c < 0;
}

protocol_class_table::protocol_class_table()
{
    // A row's position is its id, so "HTTP_C" in the third row gets id 2; inserting a row in the
    // middle shifts the ids after it.
    for (uint32_t id = 0; id < class_count; ++id) {
        by_id.emplace_back(rows[id].name);
        by_name.emplace(rows[id].name, uint8_t(id));
    }
}

std::string_view protocol_class_table::name(uint32_t id) const
{
    // The view points into the table's own string, so it is valid only as long as the table lives.
    return id < by_id.size() ? std::string_view(by_id[id]) : std::string_view();
}

std::optional<uint8_t> protocol_class_table::id(std::string_view name) const
{
    // The map's comparator takes std::string, so the lookup needs a copy of the view.
    const auto it = by_name.find(std::string(name));
    if (it == by_name.end()) return std::nullopt;
    return it->second;
}

const protocol_class_table& protocol_classes()
{
    // The language builds a local static once, even when threads make the first call together.
    static const protocol_class_table table;
    return table;
}

}  // namespace web
