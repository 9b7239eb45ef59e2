// prog_table.cpp: program names and ids, program bit sets, the snapshot
// deliveries of user mode and the "prognames", "tvstat" and
// "foreground_pid" commands.
#include "driver/classify/lists/prog_table.h"

#include <cstring>
#include <vector>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/format/value_text.h"
#include "common/text/convert.h"
#include "common/text/escape_text.h"
#include "common/trace/tracer.h"
#include "driver/control/driver_clock.h"
#include "driver/control/global_settings.h"
#include "platform/shared/memory.h"

namespace {
// Fields of a snapshot record.
constexpr size_t rec_local_address = 0;
// Ports take two bytes at offsets 16 and 36, but the next field starts four bytes on. The two
// bytes between are not read.
constexpr size_t rec_local_port = 16;
constexpr size_t rec_remote_address = 20;
constexpr size_t rec_remote_port = 36;
constexpr size_t rec_pid = 40;
constexpr size_t rec_tcp_state = 44;
constexpr size_t rec_image_name = 48;
// The name field takes 2 * 260 = 520 bytes from offset 48, which puts the flags at 568. Only this
// one byte of the record's last four is read.
constexpr size_t rec_flags = 568;

// TCP states as the IP Helper table numbers them: SYN-SENT to LAST-ACK are
// the ones a connection can carry traffic in.
constexpr uint32_t tcp_state_syn_sent = 3;
// Both bounds are inclusive. A listening socket (2) falls below the range, TIME-WAIT (11) and
// DELETE-TCB (12) above it.
constexpr uint32_t tcp_state_last_ack = 10;

// A table this large is rebuilt from a delivery that lists fewer than half
// as many records, so that small tables are not rebuilt on every delivery.
constexpr size_t rebuild_threshold = 100;

// "prognames" reserves this many characters per entry.
constexpr size_t prognames_chars_per_entry = 15;

// Copies the bytes instead of casting the pointer, so the byte buffer needs no particular
// alignment.
uint32_t read_u32(const uint8_t* at)
{
    uint32_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

// Ports read this way stay in wire order: port 53 arrives as the bytes 00 35 and becomes 0x3500 on
// a little-endian machine. Lookup keys must carry ports in the same form, or they match nothing.
uint16_t read_u16(const uint8_t* at)
{
    uint16_t v = 0;
    std::memcpy(&v, at, sizeof v);
    return v;
}

cl::dual_ip_adr read_address(const uint8_t* at)
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), at, a.b.size());
    return a;
}

// The image name field: up to its NUL, never past the field, with ASCII
// capitals lowered; the idle process's pseudo name becomes "system".
std::u16string snapshot_program_name(const uint8_t* record)
{
    std::u16string name;
    for (uint32_t i = 0; i < snapshot_name_units; ++i) {
        char16_t c = char16_t(read_u16(record + rec_image_name + 2 * i));
        if (c == 0)
            break;
        name.push_back(c);
    }
    // Compared before the capitals are lowered, so the literal must keep its mixed case. The
    // result is already lower case, like every other name returned here.
    if (name == u"[System Process]")
        return u"system";
    for (char16_t& c : name)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c - u'A' + u'a');
    return name;
}

bool has_extension(std::u16string_view name)
{
    // Scans from the end and stops at the first path separator, so only a dot in the last
    // component counts: "a.exe" has an extension, "c:\dir.x\tool" has none.
    for (size_t i = name.size(); i-- > 0;) {
        if (name[i] == u'.')
            return true;
        if (name[i] == u'\\' || name[i] == u':')
            return false;
    }
    return false;
}

prog_table table;
}  // namespace

void prog_bit_set::set(uint32_t id)
{
    // Growing to id 64 makes bit_count 65 and words (65 + 63) / 64 = 2 entries long; the new word
    // is zeroed, so no other id becomes set. The bit then lands in word 1, bit 0.
    if (id >= bit_count) {
        bit_count = size_t(id) + 1;
        words.resize((bit_count + 63) / 64, 0);
    }
    words[id / 64] |= uint64_t(1) << (id % 64);
}

prog_table::prog_table()
{
    names = {u"unknown", u"none", u"routed", u"???"};
    name_map = {{u"unknown", prog_id_unknown}, {u"none", prog_id_none}, {u"routed", prog_id_routed}};
}

// Takes no lock itself, since update and name_to_bit call it with the lock already held. The
// comparison is exact, including case.
uint32_t prog_table::find_or_add(std::u16string_view name)
{
    auto it = name_map.find(name);
    if (it != name_map.end())
        return it->second;
    // Ids are handed out in rising order and never freed or reused, so bit sets built earlier stay
    // valid for the life of the table.
    uint32_t id = next_id++;
    name_map.emplace(std::u16string(name), id);
    // Keeps names indexable by the new id: the first added name gets id 4 and grows the vector
    // from 4 to 5 entries.
    if (names.size() <= id)
        names.resize(size_t(id) + 1);
    names[id] = std::u16string(name);
    return id;
}

std::u16string prog_table::name_by_id(uint32_t id)
{
    cl::mutex_auto guard(&lock);
    // The returned string is copied before the guard is released. A reference would not do,
    // because adding a name can reallocate the vector.
    return names[id < names.size() ? id : prog_id_unknown];
}

void prog_table::name_to_bit(std::u16string_view name, prog_bit_set& bits, cl::tracer* reply, bool star_allowed)
{
    const bool star = star_allowed && name == u"*";
    // The warning does not reject the name; its bit is set all the same. The fixed names and an
    // allowed "*" are exempt, as they are no file names.
    if (!has_extension(name) && name != u"unknown" && name != u"none" && name != u"routed" && !star)
        cl::trace_format(reply, "warning: extension missing from program name '%?'\n", name);
    // An unseen name gets its id here, so a set built before the program first shows up in a
    // snapshot matches it later. Snapshot names have their ASCII capitals lowered, so a name
    // passed here must be lower case to share their id. An allowed "*" stands for the bit of
    // "none" and adds no name.
    bits.set(star ? prog_id_none : find_or_add(name));
}

prog_bit_set prog_table::set_to_bits(const std::set<std::u16string>& list, cl::tracer* reply, bool star_allowed)
{
    // The lock covers the whole loop because name_to_bit requires it. The set is returned by value
    // and needs no lock afterwards.
    prog_bit_set bits;
    cl::mutex_auto guard(&lock);
    for (const std::u16string& name : list)
        name_to_bit(name, bits, reply, star_allowed);
    return bits;
}

prog_bit_set prog_table::list_to_bits(const std::vector<std::u16string>& list, cl::tracer* reply,
                                      bool star_allowed)
{
    prog_bit_set bits;
    cl::mutex_auto guard(&lock);
    for (const std::u16string& name : list)
        name_to_bit(name, bits, reply, star_allowed);
    return bits;
}

// Merges one delivery into the three maps under a single hold of the lock, so a lookup sees the
// maps either before or after the whole delivery.
void prog_table::update(const uint8_t* records, size_t count)
{
    cl::mutex_auto guard(&lock);
    ++deliveries;
    const size_t total = tcp_map.size() + udp_address_map.size() + udp_port_map.size();
    // With 300 entries held, a delivery of 149 records rebuilds and one of 150 does not; with 100
    // or fewer held, only an empty table does. Clearing is the sole way entries leave the maps, so
    // stale connections stay until then.
    const bool all_new = total == 0 || (total > rebuild_threshold && count < total / 2);
    if (all_new) {
        tcp_map.clear();
        udp_address_map.clear();
        udp_port_map.clear();
    }
    for (size_t i = 0; i < count; ++i) {
        const uint8_t* r = records + i * process_record_size;
        const uint8_t flags = r[rec_flags];
        // A statistics record reuses the first 20 bytes for five counters, so it must be handled
        // before any address or port is read. The first three values are added to the totals; the
        // last two replace what was stored.
        if (flags & snapshot_flag_statistics) {
            snapshots_taken += read_u32(r + 0);
            tcp_tables_queried += read_u32(r + 4);
            udp_tables_queried += read_u32(r + 8);
            trigger_calls = read_u32(r + 12);
            delayed_calls = read_u32(r + 16);
            continue;
        }
        // Records without the new flag are skipped as long as the maps are kept. After a clear
        // they are needed too, to fill the maps again.
        if (!(flags & snapshot_flag_new) && !all_new)
            continue;
        const bool tcp = flags & snapshot_flag_tcp;
        // The name gets its id before the TCP state is checked, so a program that is only
        // listening still appears in "prognames".
        const prog_owner owner{find_or_add(snapshot_program_name(r)), read_u32(r + rec_pid)};
        const uint32_t state = read_u32(r + rec_tcp_state);
        if (tcp && (state < tcp_state_syn_sent || state > tcp_state_last_ack))
            continue;
        prog_con_key key;
        key.local = read_address(r + rec_local_address);
        key.local_port = read_u16(r + rec_local_port);
        if (tcp) {
            ++tcp_records_applied;
            key.remote = read_address(r + rec_remote_address);
            key.remote_port = read_u16(r + rec_remote_port);
            // Assignment replaces an older owner, so a reused address and port pair belongs to the
            // latest process.
            tcp_map[key] = owner;
            continue;
        }
        ++udp_records_applied;
        static const cl::dual_ip_adr mapped_zero = cl::dual_ip_adr::from(cl::ip_adr{});
        if (key.local.is_zero() || key.local == mapped_zero)
            udp_port_map[key.local_port] = owner;
        else
            udp_address_map[key] = owner;
    }
    // Raised after the maps are filled and paired with the acquire load in program_table_version.
    // If it moved earlier, a reader could note the new number, miss the owner and not look again
    // until the next delivery.
    deliveries_applied.fetch_add(1, std::memory_order_release);
}

prog_owner prog_table::find_udp(const cl::dual_ip_adr& local, uint16_t local_port)
{
    cl::mutex_auto guard(&lock);
    // The remote fields stay zero, as they do in the keys that update stores for UDP.
    prog_con_key key;
    key.local = local;
    key.local_port = local_port;
    // The entry for the exact address is tried first; the port entry is the fallback for a socket
    // bound to all addresses. The other order could name the wrong process when both exist on one
    // port.
    if (auto it = udp_address_map.find(key); it != udp_address_map.end())
        return it->second;
    if (auto it = udp_port_map.find(local_port); it != udp_port_map.end())
        return it->second;
    return {};
}

// Needs all four key fields to match; unlike UDP there is no fallback by port.
prog_owner prog_table::find_tcp(const prog_con_key& key)
{
    cl::mutex_auto guard(&lock);
    if (auto it = tcp_map.find(key); it != tcp_map.end())
        return it->second;
    return {};
}

void prog_table::print_names(cl::tracer* reply)
{
    std::string text;
    {
        cl::mutex_auto guard(&lock);
        text.reserve(name_map.size() * prognames_chars_per_entry);
        // Names come from file names, which may hold line ends and terminal
        // escapes.
        for (const auto& [name, id] : name_map)
            cl::format_append(text, "%3? %?\n", id, cl::program_name_text(name));
    }
    // Written after the lock is released, so the trace output does not hold up lookups and
    // deliveries.
    cl::trace_write(reply, text);
}

void prog_table::print_stats(cl::tracer* reply, uint64_t uptime_seconds)
{
    std::string text;
    {
        // The lock gives one consistent set of the plain counters. The two query event counts are
        // atomics raised without it and may move meanwhile.
        cl::mutex_auto guard(&lock);
        text = cl::format("\nTCPview statistics:\n\n"
                          "Korvalune uptime               %? (%'? secs)\n"
                          "Trigger procedure calls        %'?\n"
                          "Delayed procedure calls        %'?\n"
                          "Process snapshorts taken       %'?\n"
                          "TCP tables queried             %'?\n"
                          "UDP tables queried             %'?\n"
                          "TCPview infos delivered        %'?\n"
                          "TCP connection infos updated   %'?\n"
                          "UDP connection infos updated   %'?\n"
                          "TCP query events               %'?\n"
                          "UDP query events               %'?\n",
                          cl::duration_to_string(uptime_seconds, 0), uptime_seconds, trigger_calls, delayed_calls,
                          snapshots_taken, tcp_tables_queried, udp_tables_queried, deliveries, tcp_records_applied,
                          udp_records_applied, tcp_query_events.load(), udp_query_events.load());
    }
    cl::trace_write(reply, text);
}

void prog_table::set_foreground(int32_t pid, bool detection_on)
{
    // With detection off the previous pid is kept, not reset to -1.
    if (detection_on)
        foreground_pid.store(pid);
}

size_t prog_table::name_count()
{
    cl::mutex_auto guard(&lock);
    return names.size();
}

// The same sum that update uses to decide on a rebuild.
size_t prog_table::map_entries()
{
    cl::mutex_auto guard(&lock);
    return tcp_map.size() + udp_address_map.size() + udp_port_map.size();
}

prog_table& the_prog_table()
{
    return table;
}

// Passes straight through without locking; the caller must already hold the lock of
// the_prog_table().
uint32_t prog_table_find_or_add(std::u16string_view name)
{
    return table.find_or_add(name);
}

std::u16string program_name_by_id(uint32_t id)
{
    return table.name_by_id(id);
}

// Like prog_table_find_or_add, this needs the caller to hold the table's lock; the set and list
// variants below take it themselves.
void prog_name_to_bit(std::u16string_view name, prog_bit_set& bits, cl::tracer* reply, bool star_allowed)
{
    table.name_to_bit(name, bits, reply, star_allowed);
}

prog_bit_set prog_set_to_bits(const std::set<std::u16string>& names, cl::tracer* reply, bool star_allowed)
{
    return table.set_to_bits(names, reply, star_allowed);
}

prog_bit_set prog_list_to_bits(const std::vector<std::u16string>& names, cl::tracer* reply, bool star_allowed)
{
    return table.list_to_bits(names, reply, star_allowed);
}

prog_bit_set prog_set_to_bits(const std::set<std::string>& names, cl::tracer* reply, bool star_allowed)
{
    return prog_list_to_bits(std::vector<std::string>(names.begin(), names.end()), reply, star_allowed);
}

prog_bit_set prog_list_to_bits(const std::vector<std::string>& names, cl::tracer* reply, bool star_allowed)
{
    // All names are converted before list_to_bits takes the lock, so the conversion does not
    // lengthen the hold.
    std::vector<std::u16string> wide;
    wide.reserve(names.size());
    for (const std::string& name : names)
        wide.push_back(cl::to_wide(name));
    return table.list_to_bits(wide, reply, star_allowed);
}

void process_list_update(const uint8_t* records, size_t count)
{
    table.update(records, count);
}

void prognames_print(cl::tracer* reply)
{
    table.print_names(reply);
}

void tvstat_print(cl::tracer* reply)
{
    // Brings the clock up to date first, since the uptime is read from its stored seconds.
    clock_update(global_driver_clock);
    table.print_stats(reply, global_driver_clock.seconds.load());
}

void foreground_pid_set(int32_t pid)
{
    global_settings* settings = the_global_settings();
    // Without settings the detection counts as off, and the pid is dropped.
    table.set_foreground(pid, settings && settings->fg_detect);
}

void process_snapshot_callback(void*, uint64_t address, uint32_t size)
{
    // Also keeps address + size - 1 below from pointing before the buffer.
    if (size == 0)
        return;
    // A length that is not a whole number of records is a caller's fault:
    // the last record would be read past the buffer.
    if (size % process_record_size != 0) {
        cl::trace_format(&cl::msg_tracer, "tcpview: %? bytes are no whole number of records, ignored\n", size);
        return;
    }
    // The caller's pages are copied while the request holds them (the
    // stand-in for locking and mapping the user buffer); a buffer that is
    // not wholly there changes nothing.
    uint8_t last = 0;
    // Probes the last byte before allocating, so a size that runs past the caller's memory fails
    // before a buffer of that size is created.
    if (!shared::copy_from_caller(address + size - 1, 1, &last))
        return;
    std::vector<uint8_t> records(size_t{size});
    // The probe covers one byte only, so the full copy can still fail. The table is touched only
    // after it has succeeded.
    if (!shared::copy_from_caller(address, size, records.data()))
        return;
    table.update(records.data(), size / process_record_size);
}
