// l7_protocols.cpp: the layer-7 protocol table, its registry and the
// "protnames" listing.
#include "driver/classify/l7/l7_protocols.h"

#include <cstring>

#include "common/trace/tracer.h"

// One constant table feeds all look-ups here. On first use the registry turns it into arrays
// indexed by id and a map from filter name to id; look-ups by id pass through checked and then
// read one array. The ids 0 to 59 each stand in exactly one row, which the arrays rely on: a
// missing id would leave null names, and one outside the range would write past them. Row order
// matters as well, since the first row of a shared filter name gives its group id.
const l7_protocol_row l7_protocol_table[l7_protocol_count] = {
    {"UNKNOWN", "Unknown", 0, -1},
    {"UNKNOWN_BULK", "Unknown_Bulk", 1, -1},
    {"DNS_C", "DNS_C", 12, -1},
    {"FTPCMD_C", "FTPCMD_C", 21, -1},
    {"HTTP_C", "HTTP_C", 2, -1},
    {"HSTREAM_C", "HSTREAM_C", 38, 512},
    {"IMAP4_C", "IMAP4_C", 23, 512},
    {"IRC_C", "IRC_C", 25, 512},
    {"NNTP_C", "NNTP_C", 19, 512},
    {"POP3_C", "POP3_C", 15, -1},
    {"RTSP_C", "RTSP_C", 4, 512},
    {"SIP_C", "SIP_C", 6, 512},
    {"SMTP_C", "SMTP_C", 17, 512},
    {"SSL_C", "SSL_C", 10, -1},
    {"SSL_C_BULK", "SSL_C_Bulk", 44, -1},
    {"DIRECTCONNECT", "DC_C", 34, 512},
    {"DIRECTCONNECT", "DC_S", 35, 512},
    {"DIRECTCONNECT", "DC_CC", 36, 512},
    {"E2K", "E2K", 29, 512},
    {"E2K", "E2K_S", 30, 512},
    {"E2K", "E2K_C", 31, 512},
    {"E2K", "E2K_CC", 32, 512},
    {"FASTTRACK", "Fasttrack", 37, 512},
    {"FTPDATA", "FTPDATA", 40, -1},
    {"GNUTELLA", "Gnutella", 33, 512},
    {"KADEMLIA", "Kademlia", 28, 512},
    {"NTP", "NTP", 14, -1},
    {"RTP", "RTP", 41, -1},
    {"DNS_S", "DNS_S", 13, -1},
    {"FTPCMD_S", "FTPCMD_S", 22, -1},
    {"HTTP_S", "HTTP_S", 3, -1},
    {"HSTREAM_S", "HSTREAM_S", 39, 512},
    {"IMAP4_S", "IMAP4_S", 24, 512},
    {"IRC_S", "IRC_S", 26, 512},
    {"NNTP_S", "NNTP_S", 20, 512},
    {"POP3_S", "POP3_S", 16, 512},
    {"RTSP_S", "RTSP_S", 5, 512},
    {"SIP_S", "SIP_S", 7, 512},
    {"SMTP_S", "SMTP_S", 18, -1},
    {"SSL_S", "SSL_S", 11, -1},
    {"SSL_S_BULK", "SSL_S_Bulk", 45, -1},
    {"SSH", "SSH", 9, -1},
    {"SSH_BULK", "SSH_BULK", 43, -1},
    {"TELNET", "Telnet", 8, 512},
    {"TORRENT", "Torrent", 27, 512},
    {"RPC", "RPC", 42, 512},
    {"HTTP_C_BULK", "HTTP_C_Bulk", 46, -1},
    {"HTTP_S_BULK", "HTTP_S_Bulk", 47, -1},
    {"BSTREAM_C", "BSTREAM_C", 48, -1},
    {"BSTREAM_S", "BSTREAM_S", 49, -1},
    {"RTMP_C", "RTMP_C", 50, -1},
    {"RTMP_S", "RTMP_S", 51, -1},
    {"TEREDO", "TEREDO", 52, -1},
    {"TEREDO_BULK", "TEREDO_Bulk", 53, -1},
    {"MPEG_DASH_C", "MPEG_DASH_C", 54, -1},
    {"MPEG_DASH_S", "MPEG_DASH_S", 55, -1},
    {"SSL_SPDY_C", "SSL_SPDY_C", 56, -1},
    {"SSL_SPDY_S", "SSL_SPDY_S", 57, -1},
    {"QUIC_C", "QUIC_C", 58, -1},
    {"QUIC_S", "QUIC_S", 59, -1},
};

namespace {
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Three-way comparison: the common prefix without regard to ASCII case,
// then the shorter name first.
int compare_names(std::string_view a, std::string_view b)
{
    // With the common part equal the length decides, so SSL_C sorts before SSL_C_BULK and the two
    // stay different keys. The bytes are compared as unsigned, which puts those above 0x7F after
    // ASCII whatever the sign of char.
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const unsigned char x = uint8_t(upper(a[i])), y = uint8_t(upper(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Connections only ever hold ids 0 to 59; anything else reads as UNKNOWN
// rather than past the arrays.
int checked(int id)
{
    return id >= 0 && id < l7_protocol_count ? id : 0;
}
}  // namespace

bool l7_name_less::operator()(std::string_view a, std::string_view b) const
{
    // Names that differ only in case are equivalent under this order, so the map holds one entry
    // for them.
    return compare_names(a, b) < 0;
}

void l7_registry_create(l7_registry& registry)
{
    for (const l7_protocol_row& row : l7_protocol_table) {
        registry.bulk_size[row.id] = row.bulk_size;
        auto [at, inserted] = registry.id_by_name.emplace(row.filter_name, row.id);
        // emplace leaves an existing entry alone and returns its position. The rows DC_C, DC_S and
        // DC_CC (34, 35, 36) share DIRECTCONNECT, so the first one inserts 34 and the other two
        // read 34 back as their group.
        registry.group_id[row.id] = inserted ? row.id : at->second;
        registry.display_name[row.id] = row.display_name;
        registry.filter_name[row.id] = row.filter_name;
    }
}

const l7_registry& the_l7_registry()
{
    // The language runs this initialiser once even when several threads arrive together, and as
    // the object is const afterwards, readers need no lock.
    static const l7_registry registry = [] {
        l7_registry r;
        l7_registry_create(r);
        return r;
    }();
    return registry;
}

int l7_bulk_size(int id)
{
    return the_l7_registry().bulk_size[checked(id)];
}

int l7_group_id(int id)
{
    return the_l7_registry().group_id[checked(id)];
}

const char* l7_display_name(int id)
{
    return the_l7_registry().display_name[checked(id)];
}

const char* l7_filter_name(int id)
{
    return the_l7_registry().filter_name[checked(id)];
}

std::optional<int> l7_id_by_name(std::string_view filter_name)
{
    const auto& names = the_l7_registry().id_by_name;
    // The transparent comparison lets find take the view directly, without building a string for
    // the look-up.
    auto at = names.find(filter_name);
    if (at == names.end())
        return std::nullopt;
    return at->second;
}

std::vector<int> l7_ids_by_filter_name(std::string_view filter_name)
{
    std::vector<int> ids;
    for (const l7_protocol_row& row : l7_protocol_table)
        if (compare_names(row.filter_name, filter_name) == 0)
            ids.push_back(row.id);
    return ids;
}

void l7_protocols_print(cl::tracer* out)
{
    std::string text;
    const char* last = nullptr;
    for (const l7_protocol_row& row : l7_protocol_table) {
        // Only the row just before is compared, which is enough while rows with the same name
        // stand together: the three DIRECTCONNECT and four E2K rows shrink to one line each,
        // leaving 55 lines for 60 rows. A row placed apart from its namesakes would print the name
        // again.
        if (last && std::strcmp(last, row.filter_name) == 0)
            continue;
        text += row.filter_name;
        text += '\n';
        last = row.filter_name;
    }
    cl::trace_write(out, text);
}
