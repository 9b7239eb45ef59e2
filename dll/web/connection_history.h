// connection_history.h: the history of the driver's connection tables (one
// sample a second, raw pages, at most 1860 samples and 32 MiB) and its
// replay into the current-connections JSON of the web console.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <vector>

namespace web {

struct connection_entry {
    uint8_t remote[16] = {}, local[16] = {};   // dual addresses
    uint16_t remote_port = 0, local_port = 0;
    uint8_t class_id = 0;
    bool closed = false;
    bool tcp = false;
    uint64_t key = 0;
    uint64_t sent = 0, received = 0;
    uint64_t send_rate = 0, receive_rate = 0;
    float receive_share = 0, send_share = 0;   // percent of the line speed; -1 when closed
    uint64_t start_time = 0;                   // seconds since 1970
    uint64_t receive_speed = 0, send_speed = 0;
    uint32_t rtt = 0;
    uint32_t port = 0;
    std::u16string program;
    std::string l7d;
    std::u16string c, sc;
    std::string h;
    std::vector<float> receive_history, send_history;
};

struct connection_filter {
    uint64_t key = 0;         // 0: any
    uint8_t class_id = 255;   // 255: any
    std::u16string program;   // empty: any
};

using connection_map = std::map<uint64_t, connection_entry>;

inline constexpr uint32_t reply_tag = 0xf3bcc908;
inline constexpr uint32_t max_samples = 1860;
inline constexpr uint32_t samples_per_complete = 60;
// The pages' bytes the history keeps: the service runs for weeks, and a
// steady load of many changing connections would otherwise hold 1860 large
// samples. A page that would pass it makes the oldest 60 samples go.
inline constexpr std::size_t max_history_bytes = std::size_t(32) << 20;

// Replays one page into the map: the bytes used, -1 for a page cut short,
// -2 for a wrong tag or version.
int64_t decode_connection_snapshot(connection_map& map, std::span<const uint8_t> page, bool drop_closed,
                                   const connection_filter* filter);

void init_bin_cons();
void bin_cons_stop();
void bin_cons_sample_job();
// Samples in the history, and whether the one at a position is a complete table.
std::size_t bin_cons_sample_count();
bool bin_cons_sample_complete(std::size_t position);
// The bytes of the stored pages.
std::size_t bin_cons_history_bytes();
// Empties the history (tests start from none).
void bin_cons_clear();

void current_connections_json(std::string& out, int32_t from, int32_t to, int32_t mode,
                              const connection_filter& filter);
void current_connections_filtered(std::string& out, int32_t from, int32_t to, uint64_t key,
                                  const std::u16string& program, const std::string& class_name);
void current_connections_default(std::string& out, int32_t from, int32_t to, int32_t mode);

}  // namespace web
