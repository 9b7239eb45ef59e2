// connection_history.cpp: the sampler stores the driver's pages raw (a
// complete table every 60th sample, the changes between), each at its own
// size and the whole history bounded by bytes, and each request replays a
// window of them; replies are built by text with escaped strings.
#include "dll/web/connection_history.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>

#include "common/address/address_text.h"
#include "common/drvcall/bin_command.h"
#include "common/http_server/http_auth.h"
#include "common/text/utf8.h"
#include "common/timer/global_timers.h"
#include "dll/web/driver_link.h"
#include "dll/web/json_text.h"
#include "dll/web/protocol_class_table.h"

namespace web {

namespace {

// The fixed part of a page; its last field, the 8-byte stamp, starts at 56. The records follow,
// then the narrow and the wide string table.
constexpr std::size_t page_header = 64;
constexpr std::size_t record_size = 112;
constexpr uint32_t reply_buffer = 262144;
constexpr uint32_t sample_period = 1000;   // ms
// Has two uses: sent in a request it starts a new listing, and received in a page it says that no
// page follows.
constexpr uint32_t last_cursor = 0xffffffff;

using page = std::vector<uint8_t>;
using sample = std::vector<page>;

std::size_t sample_bytes(const sample& s)
{
    std::size_t n = 0;
    for (const page& p : s) n += p.size();
    return n;
}

// Copies the bytes because a field in a page need not be aligned for T. The caller must have
// checked that offset + sizeof(T) lies within the bytes.
template <typename T>
T at(std::span<const uint8_t> bytes, std::size_t offset)
{
    T v;
    std::memcpy(&v, bytes.data() + offset, sizeof v);
    return v;
}

struct history {
    connection_map map;   // scratch: every request rebuilds it
    // The timer's handle lives inside the history, so the timer must be cancelled before the
    // object is destroyed; bin_cons_stop keeps that order.
    cl::timer_handle job{nullptr};
};

// The samples outlive the history object; history_lock guards both, and the
// sampler and a request hold it for their whole work.
std::mutex history_lock;
// Oldest first. A sample's position tells whether it was requested as a complete table, so samples
// may leave only from the front and in blocks of 60.
std::deque<sample> samples;
// The sampler's reply buffer, made once: a round each second that made and
// cleared a fresh 256 KiB was most of what an idle service did.
std::vector<uint8_t> reply;
// Must change together with samples: the sampler adds to it, drop_oldest_samples subtracts, and
// bin_cons_clear resets it.
std::size_t history_bytes = 0;   // the pages' bytes in samples
std::unique_ptr<history> the_history;

// The oldest 60 samples go (all of them when fewer are left): complete
// tables stay at the positions that are multiples of 60.
void drop_oldest_samples()
{
    const std::size_t n = std::min<std::size_t>(samples.size(), samples_per_complete);
    // The sizes are taken off before the erase, while the pages still exist.
    for (std::size_t i = 0; i < n; ++i) history_bytes -= sample_bytes(samples[i]);
    samples.erase(samples.begin(), samples.begin() + std::ptrdiff_t(n));
}

// One string table of a page: views of its entries.
template <typename C>
bool read_table(std::span<const uint8_t> bytes, std::size_t& pos, uint32_t count,
                std::vector<std::basic_string_view<C>>& out)
{
    // An entry is a 4-byte length in bytes, the text, and padding to a multiple of 4: a text of 5
    // bytes moves pos by 4 + 8. The views point into the page, which must outlive them.
    for (uint32_t i = 0; i < count; ++i) {
        if (pos + 4 > bytes.size()) return false;
        const uint32_t length = at<uint32_t>(bytes, pos);
        pos += 4;
        // pos is not beyond the size here, so the subtraction cannot wrap, whereas pos + length
        // might where size_t has 32 bits.
        if (length > bytes.size() - pos) return false;
        out.emplace_back(reinterpret_cast<const C*>(bytes.data() + pos), length / sizeof(C));
        pos += (std::size_t(length) + 3) & ~std::size_t(3);
        // The last entry may lack its padding. Setting pos to the end accepts that, and a further
        // entry then fails the check for its length.
        if (pos > bytes.size()) pos = bytes.size();
    }
    return true;
}

// Returns a copy, because a connection outlives the views. An index outside the table gives an
// empty text, not an error.
template <typename C>
std::basic_string<C> entry_of(const std::vector<std::basic_string_view<C>>& table, uint32_t index)
{
    return index < table.size() ? std::basic_string<C>(table[index]) : std::basic_string<C>();
}

// The byte totals stay as they were. A share of -1 means "no value" in the histories, unlike 0,
// which is an open but idle connection.
void mark_closed(connection_entry& e)
{
    e.closed = true;
    e.send_rate = e.receive_rate = 0;
    e.receive_share = e.send_share = -1;
}

// Key 0, class 255 and an empty program each match everything. Decoded class ids have 7 bits, so
// 255 cannot be a real one.
bool matches(const connection_filter* filter, uint64_t key, uint8_t class_id, std::u16string_view program)
{
    if (!filter) return true;
    return (filter->key == 0 || filter->key == key) && (filter->class_id == 255 || filter->class_id == class_id) &&
           (filter->program.empty() || filter->program == program);
}

// from and to count back from the newest sample. With 130 samples, from 20 and to 0 select
// positions 110 to 129; the replay starts at the complete table at 60, and 60 to 109 only build up
// the state.
connection_map& merge_connection_samples(history& h, int32_t from, int32_t to, const connection_filter& filter)
{
    connection_map& map = h.map;
    map.clear();
    const int64_t n = int64_t(samples.size());
    const int64_t s = std::max<int64_t>(0, n - from), e = std::max<int64_t>(0, n - to);
    for (int64_t i = samples_per_complete * (s / samples_per_complete); i < e && i < n; ++i) {
        const sample& smp = samples[std::size_t(i)];
        std::set<uint32_t> ports;
        // A port that has no page in this sample is gone, and its connections with it: dropped
        // before the window starts, kept as closed inside it.
        for (const page& p : smp)
            if (p.size() >= page_header) ports.insert(at<uint32_t>(p, 8));
        for (auto it = map.begin(); it != map.end();) {
            if (ports.count(it->second.port)) {
                ++it;
            } else if (i < s) {
                it = map.erase(it);
            } else {
                mark_closed(it->second);
                ++it;
            }
        }
        for (const page& p : smp) {
            // The filter works during decoding, so connections that do not match never enter the
            // map. The result is not needed: a page that fails its checks leaves the map
            // unchanged.
            decode_connection_snapshot(map, p, i < s, &filter);
            if (i >= s)
                for (auto& [key, entry] : map) {
                    entry.receive_history.push_back(entry.receive_share);
                    entry.send_history.push_back(entry.send_share);
                }
        }
    }
    return map;
}

// Integer part of value + 0.5; a share that is not finite (a line speed of
// 0) gives 0.
int64_t rounded(float value)
{
    if (!std::isfinite(value)) return 0;
    const double v = double(value) + 0.5;
    // Keeps the cast defined: values beyond the range of int64_t, about 9.22e18, give 0.
    if (v >= 9.2e18 || v <= -9.2e18) return 0;
    return int64_t(v);
}

std::string address_text(const uint8_t (&a)[16])
{
    cl::dual_ip_adr d;
    std::memcpy(d.b.data(), a, 16);
    return cl::dual_ip_to_string(d);
}

// Histories are padded at the front, so the newest value is the last one: values -1 and 2.4 with a
// window of 3 give [-1,-1,2]. Values beyond the window are not cut off.
std::string history_json(const std::vector<float>& values, int32_t window)
{
    std::string out = "[";
    auto add = [&](const std::string& v) {
        if (out.size() > 1) out += ',';
        out += v;
    };
    for (int64_t pad = int64_t(window) - int64_t(values.size()); pad > 0; --pad) add("-1");
    for (const float v : values) add(v == -1 ? std::string("-1") : std::to_string(rounded(v)));
    return out + "]";
}

// A missing share is written as 0 in the current values but stays -1 in the two histories. n is
// the number of connections that the object stands for, 1 when they are not grouped.
void connection_json(int32_t window, std::string& out, const connection_entry& e, uint32_t n)
{
    auto num = [](auto v) { return std::to_string(v); };
    out += "{\"rip\":" + json_quote(address_text(e.remote)) + ",\"lip\":" + json_quote(address_text(e.local)) +
           ",\"rp\":" + num(e.remote_port) + ",\"lp\":" + num(e.local_port) +
           ",\"pr\":" + json_quote(protocol_classes().name(e.class_id)) + ",\"tcp\":" + (e.tcp ? "true" : "false") +
           ",\"key\":" + num(e.key) + ",\"rx\":" + num(e.received) + ",\"tx\":" + num(e.sent) +
           ",\"rx_cps\":" + num(e.receive_rate) + ",\"tx_cps\":" + num(e.send_rate) +
           ",\"rx_kez\":" + num(e.receive_share == -1 ? 0 : rounded(e.receive_share)) +
           ",\"tx_kez\":" + num(e.send_share == -1 ? 0 : rounded(e.send_share)) + ",\"stm\":" + num(e.start_time) +
           ",\"rtt\":" + num(e.rtt / 1000) + ",\"pg\":" + json_quote_w(e.program) + ",\"l7d\":" + json_quote(e.l7d) +
           ",\"c\":" + json_quote_w(e.c) + ",\"sc\":" + json_quote_w(e.sc) + ",\"h\":" + json_quote(e.h) +
           ",\"n\":" + num(n) + ",\"mrx\":" + num(e.receive_speed) + ",\"mtx\":" + num(e.send_speed) +
           ",\"p\":" + num(e.port) + ",\"rxh\":" + history_json(e.receive_history, window) +
           ",\"txh\":" + history_json(e.send_history, window) + "}";
}

// Adds position by position and treats -1 as missing, not as a number: [-1,3] and [2,4] give
// [2,7]. Positions beyond the shorter history are left alone.
void add_history(std::vector<float>& group, const std::vector<float>& entry)
{
    for (std::size_t i = 0; i < std::min(group.size(), entry.size()); ++i) {
        if (entry[i] == -1) continue;
        group[i] = group[i] == -1 ? entry[i] : group[i] + entry[i];
    }
}

// Sums volumes and rates, keeps the earliest start and averages the rtt; fields not touched here
// stay those of the group's first connection.
void add_to_group(connection_entry& g, uint32_t& count, const connection_entry& e)
{
    g.sent += e.sent;
    g.received += e.received;
    g.send_rate += e.send_rate;
    g.receive_rate += e.receive_rate;
    // Computed anew from the summed rate, which must therefore be updated first: a group rate of
    // 300 at a speed of 1000 gives 30. A closed connection has share -1 and leaves the group's
    // share alone.
    if (e.receive_share != -1) g.receive_share = float(g.receive_rate * 100) / float(e.receive_speed);
    if (e.send_share != -1) g.send_share = float(g.send_rate * 100) / float(e.send_speed);
    g.start_time = std::min(g.start_time, e.start_time);
    // A running mean weighted by the members so far, so count may grow only afterwards: two
    // members at 30 and a new one at 60 give (60 + 60) / 3 = 40.
    g.rtt = uint32_t((count * g.rtt + e.rtt) / (count + 1));
    add_history(g.receive_history, e.receive_history);
    add_history(g.send_history, e.send_history);
    ++count;
}

}  // namespace

// Returns the position after the string tables, -1 for a page that is too short for its counts and
// -2 for a wrong tag or version. These checks all come before the first change to the map, so a
// rejected page has no effect.
int64_t decode_connection_snapshot(connection_map& map, std::span<const uint8_t> bytes, bool drop_closed,
                                   const connection_filter* filter)
{
    if (bytes.size() < page_header) return -1;
    if (at<uint32_t>(bytes, 0) != reply_tag || at<uint32_t>(bytes, 4) != 1) return -2;
    const uint32_t port = at<uint32_t>(bytes, 8), interval = at<uint32_t>(bytes, 16),
                   count = at<uint32_t>(bytes, 20), narrow_count = at<uint32_t>(bytes, 24),
                   wide_count = at<uint32_t>(bytes, 28);
    const uint64_t clock = at<uint64_t>(bytes, 32), send_speed = at<uint64_t>(bytes, 40),
                   receive_speed = at<uint64_t>(bytes, 48), stamp = at<uint64_t>(bytes, 56);
    // The product is formed in 64 bits, so a large count cannot wrap around and pass; the header
    // check above keeps the subtraction from wrapping.
    if (uint64_t(count) * record_size > bytes.size() - page_header) return -1;
    std::size_t pos = page_header + std::size_t(count) * record_size;
    std::vector<std::string_view> narrow;
    std::vector<std::u16string_view> wide;
    if (!read_table(bytes, pos, narrow_count, narrow) || !read_table(bytes, pos, wide_count, wide)) return -1;

    auto record = [&](uint32_t i) { return bytes.subspan(page_header + std::size_t(i) * record_size, record_size); };
    // A clear low bit marks a complete table: a connection that is not listed has ended. In a page
    // of changes absence means nothing, so this step is skipped.
    if ((stamp & 1) == 0) {
        std::set<uint64_t> keys;
        for (uint32_t i = 0; i < count; ++i) keys.insert(at<uint64_t>(record(i), 40));
        for (auto it = map.begin(); it != map.end();) {
            if (keys.count(it->first)) {
                ++it;
            } else if (drop_closed) {
                it = map.erase(it);
            } else {
                mark_closed(it->second);
                ++it;
            }
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        const auto r = record(i);
        const uint8_t class_byte = r[36];
        // The low 7 bits are the class and the top bit marks TCP: 0x86 is class 6 over TCP.
        const uint8_t class_id = class_byte & 0x7f;
        const bool closed = (r[37] & 1) != 0;
        const uint64_t key = at<uint64_t>(r, 40);
        const std::u16string program = entry_of(wide, at<uint32_t>(r, 92));
        if (!matches(filter, key, class_id, program)) continue;
        // Before the window a closed connection is of no interest; inside it the entry stays,
        // marked closed, so its history can still be shown.
        if (closed && drop_closed) {
            map.erase(key);
            continue;
        }
        auto it = map.find(key);
        if (it == map.end()) {
            // It ended without having been seen open in this replay, so no entry is made for it.
            if (closed) continue;
            connection_entry e;
            std::memcpy(e.remote, r.data(), 16);
            std::memcpy(e.local, r.data() + 16, 16);
            e.remote_port = at<uint16_t>(r, 32);
            e.local_port = at<uint16_t>(r, 34);
            e.tcp = (class_byte & 0x80) != 0;
            e.key = key;
            // The sampler put its Unix time into the stamp above the low bit; clock minus the
            // record's start is the age in milliseconds. Stamp time 1000000, clock 90000 and start
            // 30000 give 999940. Set once, when the entry is made.
            e.start_time = (stamp >> 1) - (clock - at<uint64_t>(r, 80)) / 1000;
            if (!map.empty() && map.begin()->first < key) {
                // The time before the connection appeared is filled with -1, so that equal
                // positions in the two histories mean the same moment.
                const std::size_t length = map.begin()->second.receive_history.size();
                e.receive_history.assign(length, -1);
                e.send_history.assign(length, -1);
            }
            it = map.emplace(key, std::move(e)).first;
        }
        connection_entry& e = it->second;
        e.class_id = class_id;
        e.sent = at<uint64_t>(r, 48);
        e.received = at<uint64_t>(r, 56);
        e.closed = closed;
        if (!closed) {
            // Volumes of the interval in bytes, the interval in 2^-20 s.
            e.send_rate = interval ? (at<uint64_t>(r, 64) << 20) / interval : 0;
            // 2048 bytes in an interval of 524288 (half a second) give (2048 << 20) / 524288 =
            // 4096 a second. An interval of 0 gives a rate of 0 instead of a division by zero.
            e.receive_rate = interval ? (at<uint64_t>(r, 72) << 20) / interval : 0;
            // Hundredths of the line speed: rate 500 at speed 10000 gives 5. A speed of 0 gives a
            // value that is not finite, which rounded() later turns into 0.
            e.receive_share = float(e.receive_rate * 100) / float(receive_speed);
            e.send_share = float(e.send_rate * 100) / float(send_speed);
        } else {
            // The final byte totals were stored above and remain; only rates and shares are reset.
            mark_closed(e);
        }
        e.receive_speed = receive_speed;
        e.send_speed = send_speed;
        e.rtt = at<uint32_t>(r, 88);
        e.port = port;
        e.program = program;
        e.l7d = entry_of(narrow, at<uint32_t>(r, 96));
        e.c = entry_of(wide, at<uint32_t>(r, 100));
        e.sc = entry_of(wide, at<uint32_t>(r, 104));
        e.h = entry_of(narrow, at<uint32_t>(r, 108));
    }
    return int64_t(pos);
}

void init_bin_cons()
{
    std::lock_guard<std::mutex> guard(history_lock);
    // A second call does nothing, so there is never a second timer while one history exists.
    if (the_history) return;
    the_history = std::make_unique<history>();
    cl::add_timer(&cl::slow_timer, &the_history->job, [] { bin_cons_sample_job(); }, sample_period, 0);
}

// Takes the history out under the lock but cancels the timer after releasing it: the job locks
// history_lock itself, so waiting for a running job with the lock held would never end. h lives
// until the cancel has returned, and the samples are kept.
void bin_cons_stop()
{
    std::unique_ptr<history> h;
    {
        std::lock_guard<std::mutex> guard(history_lock);
        if (!the_history) return;
        h = std::move(the_history);
    }
    cl::cancel_timer(&h->job, true);
}

// One round: makes room, appends one sample, then fetches pages by cursor until the driver reports
// the last one. Without a device it returns before adding anything, so positions count rounds with
// a device, not seconds.
void bin_cons_sample_job()
{
    const win::handle device = get_driver_handle();
    if (device == win::invalid_handle_value) return;
    std::lock_guard<std::mutex> guard(history_lock);
    if (samples.size() >= max_samples) drop_oldest_samples();
    // 0 asks for a complete table, 1 for the changes: at 120 samples the next one is complete, at
    // 121 it is not. It must be computed after the drop and before the new sample is added.
    const uint8_t flags = samples.size() % samples_per_complete == 0 ? 0 : 1;
    // Added before any page arrives, and it stays even if none does; an empty sample still holds
    // its position.
    samples.emplace_back();
    // Stays valid when older samples are dropped below: erasing at the front of a deque leaves
    // references to the remaining elements intact, and the loop there drops only while more than
    // 60 samples exist, so never this one.
    sample& current = samples.back();
    const uint64_t now = uint64_t(cl::unix_time_now());
    // One reply buffer for every round; each page is kept at the size the
    // driver wrote, not at the buffer's: a page is mostly a few KiB.
    if (reply.size() != reply_buffer) reply.assign(reply_buffer, 0);
    std::vector<uint8_t>& buffer = reply;
    uint32_t cursor = last_cursor;
    for (;;) {
        // Four 32-bit words and the flag byte at 16; the three bytes after it stay 0.
        uint8_t request[20] = {};
        const uint32_t words[4] = {cl::bin_request_magic, cl::bin_request_version, cursor,
                                   cl::bin_request_connections};
        std::memcpy(request, words, sizeof words);
        request[16] = flags;
        uint32_t received = 0;
        // A failure ends the round; pages already stored in this sample are kept.
        if (cl::ioctl_bin_command(device, cl::bin_command_ioctl, request, sizeof request, buffer, received, false,
                                  false) != 0)
            break;
        // Must come before the header is read: the buffer is reused, so bytes beyond received may
        // belong to an earlier page.
        if (received < page_header || received > buffer.size()) break;
        if (at<uint32_t>(buffer, 0) != reply_tag || at<uint32_t>(buffer, 4) != 1) break;
        // Older samples make room for the page, 60 at a time so that
        // complete tables stay at multiples of 60; a page that finds none
        // (the samples of this minute hold the bound) ends the round as one
        // cut short does: the bound holds whatever the tables hold.
        while (history_bytes + received > max_history_bytes && samples.size() > samples_per_complete)
            drop_oldest_samples();
        if (history_bytes + received > max_history_bytes) break;
        page stored(buffer.begin(), buffer.begin() + received);
        // Keeps the driver's low bit, which tells complete from changes, and replaces the rest
        // with the time of the round: time 1000 with the bit set gives 2001. Decoding shifts it
        // back.
        uint64_t stamp = at<uint64_t>(stored, 56);
        stamp = (stamp & 1) | (now << 1);
        std::memcpy(stored.data() + 56, &stamp, 8);
        cursor = at<uint32_t>(stored, 12);
        // The size must be read before the move, which leaves the page empty.
        history_bytes += stored.size();
        current.push_back(std::move(stored));
        if (cursor == last_cursor) break;
    }
}

std::size_t bin_cons_sample_count()
{
    std::lock_guard<std::mutex> guard(history_lock);
    return samples.size();
}

// Looks at the first page only, as the whole round was requested with one flag. A missing or empty
// sample counts as not complete.
bool bin_cons_sample_complete(std::size_t position)
{
    std::lock_guard<std::mutex> guard(history_lock);
    if (position >= samples.size() || samples[position].empty()) return false;
    return (at<uint64_t>(samples[position].front(), 56) & 1) == 0;
}

std::size_t bin_cons_history_bytes()
{
    std::lock_guard<std::mutex> guard(history_lock);
    return history_bytes;
}

// The next sample gets position 0 and is thus requested as a complete table, so a replay has a
// base to start from.
void bin_cons_clear()
{
    std::lock_guard<std::mutex> guard(history_lock);
    samples.clear();
    history_bytes = 0;
}

// Replaces out with a JSON array. Mode 0 lists single connections; mode 1 groups them by program,
// 2 by class and 3 by both; any other mode groups by TCP or not alone. The lock is held to the end
// because the map belongs to the shared history.
void current_connections_json(std::string& out, int32_t from, int32_t to, int32_t mode,
                              const connection_filter& filter)
{
    std::lock_guard<std::mutex> guard(history_lock);
    out = "[";
    if (!the_history) {
        out += "]";   // stopped: no history to replay
        return;
    }
    const connection_map& map = merge_connection_samples(*the_history, from, to, filter);
    // The length to which history_json pads each history.
    const int32_t window = from - to;
    auto separate = [&] {
        if (out.size() > 1) out += ',';
    };
    if (mode == 0) {
        for (const auto& [key, entry] : map) {
            separate();
            connection_json(window, out, entry, 1);
        }
    } else {
        std::map<std::u16string, std::pair<connection_entry, uint32_t>> groups;
        for (const auto& [key, e] : map) {
            // The first character separates TCP from the rest in each grouping. It and the class
            // take one character each and stand before the program, so different combinations
            // cannot give the same key; other protocols sort before TCP.
            std::u16string group_key(1, e.tcp ? char16_t(0x100) : char16_t(0));
            if (mode == 1) group_key += e.program;
            if (mode == 2 || mode == 3) group_key += char16_t(e.class_id);
            if (mode == 3) group_key += e.program;
            const auto it = groups.find(group_key);
            if (it == groups.end())
                groups.emplace(group_key, std::make_pair(e, 1u));
            else
                add_to_group(it->second.first, it->second.second, e);
        }
        for (const auto& [key, group] : groups) {
            separate();
            connection_json(window, out, group.first, group.second);
        }
    }
    out += "]";
}

// Lists single connections only. A class name that is not known leaves the filter's class as it
// was initialised, so it causes no error.
void current_connections_filtered(std::string& out, int32_t from, int32_t to, uint64_t key,
                                  const std::u16string& program, const std::string& class_name)
{
    connection_filter filter;
    filter.key = key;
    filter.program = program;
    if (const auto id = protocol_classes().id(class_name)) filter.class_id = *id;
    current_connections_json(out, from, to, 0, filter);
}

void current_connections_default(std::string& out, int32_t from, int32_t to, int32_t mode)
{
    current_connections_json(out, from, to, mode, connection_filter{});
}

}  // namespace web
