// connection_table.cpp: one reading of the four endpoint tables, the merge
// with the previous reading that keeps known program names, the naming from
// one process snapshot, and the three users of a reading.
#include "dll/service/connection_table.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "common/format/format.h"
#include "common/json/json.h"
#include "common/table/console.h"
#include "common/table/text_table.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "platform/net/connection_tables.h"
#include "platform/win32/sysinfo/process_snapshot.h"

namespace velkond {

namespace {

// Takes readings of the TCP and UDP endpoint tables for IPv4 and IPv6 and gives each endpoint a
// program name. A reading sorts the rows, merges them with the previous reading to carry known
// names over, and asks for a process snapshot only when a name is still lacking. The console
// listing and the JSON text each use a fresh table. The driver path keeps one lasting table, read
// shortly after an event signal. Sort and merge must use the same comparison, since the merge
// walks both lists in step.
constexpr uint32_t af_inet = 2, af_inet6 = 23;
constexpr uint32_t insufficient_buffer = 122;
constexpr uint32_t max_name = 259;
// Wait between an event signal and the reading. Signals within it share one reading: with signals
// at 0, 20 and 40 ms, one reading follows at about 50 ms.
constexpr uint64_t delivery_delay_ms = 50;

uint64_t read_u64(const uint8_t* p)
{
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Addresses compare as two little-endian 64-bit numbers, ports as their
// 32-bit field read little-endian.
int compare_address(const cl::dual_ip_adr& a, const cl::dual_ip_adr& b)
{
    // The half at byte 0 is compared first, and its first byte weighs least, so this is not the
    // numeric order of addresses. The merge needs only that the order is the same in every
    // reading.
    for (size_t half = 0; half < 16; half += 8) {
        const uint64_t x = read_u64(a.b.data() + half), y = read_u64(b.b.data() + half);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

// Compares instead of subtracting, because a difference of unsigned values wraps: 1 - 2 would come
// out large and positive.
template <typename T>
int compare_value(T a, T b)
{
    return a < b ? -1 : a > b ? 1 : 0;
}

// The table order, also the merge key: kind, process, local, remote.
int compare_table(const connection_record& a, const connection_record& b)
{
    // State and name stay out of the comparison, so a connection whose state has changed still
    // meets its old record in the merge.
    if (int c = compare_value(b.flags & record_tcp, a.flags & record_tcp)) return c;   // TCP first
    if (int c = compare_value(a.process_id, b.process_id)) return c;
    if (int c = compare_address(a.local, b.local)) return c;
    if (int c = compare_value(a.local_port, b.local_port)) return c;
    if (int c = compare_address(a.remote, b.remote)) return c;
    return compare_value(a.remote_port, b.remote_port);
}

// Reads the two port bytes low byte first, for ordering only. Port 80, bytes 00 50, gives 20480
// here.
uint16_t stored_port(uint32_t field)
{
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    return uint16_t(b[0] | (b[1] << 8));
}

// Reads the same bytes in network order for display: 00 50 gives 80.
uint16_t host_port(uint32_t field)
{
    uint8_t b[4];
    std::memcpy(b, &field, 4);
    return uint16_t((b[0] << 8) | b[1]);
}

// The console's order: kind, local endpoint, remote endpoint (addresses byte
// by byte), process.
int compare_print(const connection_record& a, const connection_record& b)
{
    if (int c = compare_value(b.flags & record_tcp, a.flags & record_tcp)) return c;
    if (int c = std::memcmp(a.local.b.data(), b.local.b.data(), 16)) return c < 0 ? -1 : 1;
    // Ports sort by their stored form and not by number: 256, bytes 01 00, counts as 1 and comes
    // before 80, which counts as 20480.
    if (int c = compare_value(stored_port(a.local_port), stored_port(b.local_port))) return c;
    if (int c = std::memcmp(a.remote.b.data(), b.remote.b.data(), 16)) return c < 0 ? -1 : 1;
    if (int c = compare_value(stored_port(a.remote_port), stored_port(b.remote_port))) return c;
    return compare_value(a.process_id, b.process_id);
}

// The value already lies in memory in network byte order, so its bytes are copied without
// swapping.
cl::dual_ip_adr from_v4(uint32_t stored)
{
    cl::ip_adr a;
    std::memcpy(a.b.data(), &stored, 4);
    return cl::dual_ip_adr::from(a);
}

cl::dual_ip_adr from_v6(const uint8_t (&stored)[16])
{
    cl::dual_ip_adr a;
    std::memcpy(a.b.data(), stored, 16);
    return a;
}

// Fields a converter leaves alone are zero: a UDP row has no state and no remote port, and its
// cleared flags are what mark it as UDP.
connection_record blank_record()
{
    connection_record r;
    std::memset(&r, 0, sizeof r);
    return r;
}

// Cuts the name to 259 units and zeroes the rest of the array, so nothing of a longer earlier name
// remains.
void set_name(connection_record& r, std::u16string_view name)
{
    const size_t n = std::min<size_t>(name.size(), max_name);
    std::memset(r.name, 0, sizeof r.name);
    std::copy_n(name.begin(), n, r.name);
}

// The search ends at the array's end, so a name that fills the array without a zero is read
// correctly too.
std::u16string name_of(const connection_record& r)
{
    return std::u16string(r.name, std::find(std::begin(r.name), std::end(r.name), u'\0'));
}

// Appends the rows of one table, as many as the buffer really holds.
template <typename Row, typename F>
void append_rows(const std::vector<uint8_t>& buffer, std::vector<connection_record>& out, F&& convert)
{
    if (buffer.size() < 4) return;
    uint32_t n;
    std::memcpy(&n, buffer.data(), 4);
    // The count in the buffer is held to what fits. With 24-byte rows and a buffer of 100 bytes,
    // (100 - 4) / 24 allows 4 rows even if the count says 6.
    n = std::min<uint32_t>(n, uint32_t((buffer.size() - 4) / sizeof(Row)));
    for (uint32_t i = 0; i < n; ++i) {
        Row row;
        // Rows start 4 bytes into a byte buffer, so they are copied out instead of being read
        // through a cast pointer.
        std::memcpy(&row, buffer.data() + 4 + size_t(i) * sizeof(Row), sizeof row);
        connection_record r = blank_record();
        convert(row, r);
        out.push_back(r);
    }
}

}  // namespace

connection_table::connection_table() : tcp_table(iphlp::get_extended_tcp_table), udp_table(iphlp::get_extended_udp_table)
{
}

// Appends one table to the current list. The first call passes no buffer and learns the size
// needed; the following ones retry with a larger buffer. If the attempts run out or the call
// fails, this table adds no rows and the others are still read.
void connection_table::read_table(bool tcp, bool v6)
{
    static const char* const labels[2][2] = {{"GetExtendedUdpTable(AF_INET)", "GetExtendedUdpTable(AF_INET6)"},
                                             {"GetExtendedTcpTable(AF_INET)", "GetExtendedTcpTable(AF_INET6)"}};
    std::vector<uint8_t> buffer;
    for (uint32_t attempt = 0; attempt < tries; ++attempt) {
        uint32_t size = uint32_t(buffer.size());
        const uint32_t family = v6 ? af_inet6 : af_inet;
        const uint32_t r = tcp ? tcp_table(buffer.empty() ? nullptr : buffer.data(), &size, false, family,
                                           iphlp::tcp_table_owner_pid_all, 0)
                               : udp_table(buffer.empty() ? nullptr : buffer.data(), &size, false, family,
                                           iphlp::udp_table_owner_pid, 0);
        // Counts each call, the size query included; the trailer of the reading reports the sums.
        ++(tcp ? tcp_calls : udp_calls);
        if (r == insufficient_buffer) {
            // A quarter more than needed, so that a table that grows before
            // the next call still fits.
            const size_t n = std::max<size_t>(size, buffer.size());
            buffer.resize(n + n / growth_divisor, 0);
            continue;
        }
        // A success without a buffer brings no rows to convert, so it ends here like an error.
        if (r != 0 || buffer.empty() || size == 0) {
            cl::trace_write(&cl::msg_tracer, cl::format("%? returned %?, sz=%?, max=%?\n", labels[tcp][v6], r, size,
                                                        uint32_t(buffer.size())));
            return;
        }
        // Cuts off the spare room, so that the row limit in append_rows is worked out from the
        // size the call reported and not from the zero-filled rest.
        buffer.resize(std::min<size_t>(buffer.size(), size));
        if (tcp && !v6) {
            append_rows<iphlp::mib_tcprow_owner_pid>(buffer, current, [](const auto& row, connection_record& c) {
                c.state = row.state;
                c.local = from_v4(row.local_addr);
                c.local_port = row.local_port;
                c.remote = from_v4(row.remote_addr);
                c.remote_port = row.remote_port;
                c.process_id = row.owning_pid;
                c.flags = record_tcp;
            });
        } else if (tcp) {
            append_rows<iphlp::mib_tcp6row_owner_pid>(buffer, current, [](const auto& row, connection_record& c) {
                c.local = from_v6(row.local_addr);
                c.local_port = row.local_port;
                c.remote = from_v6(row.remote_addr);
                c.remote_port = row.remote_port;
                c.state = row.state;
                c.process_id = row.owning_pid;
                c.flags = record_tcp;
            });
        } else if (!v6) {
            append_rows<iphlp::mib_udprow_owner_pid>(buffer, current, [](const auto& row, connection_record& c) {
                c.local = from_v4(row.local_addr);
                c.local_port = row.local_port;
                c.remote = from_v4(0);
                c.process_id = row.owning_pid;
            });
        } else {
            append_rows<iphlp::mib_udp6row_owner_pid>(buffer, current, [](const auto& row, connection_record& c) {
                c.local = from_v6(row.local_addr);
                c.local_port = row.local_port;
                c.process_id = row.owning_pid;
            });
        }
        return;
    }
}

// Walks two lists sorted by compare_table, each in one pass. With A, C before and A, B, C now, A
// keeps its name, B sorts before C and is new, and C meets its old record.
void connection_table::merge_previous()
{
    size_t i = 0, j = 0;
    while (i < current.size()) {
        connection_record& c = current[i];
        // Once the previous list is used up, -1 makes all remaining records new. On a first
        // reading that is every record.
        const int order = j < previous.size() ? compare_table(c, previous[j]) : -1;
        if (order < 0) {
            c.flags = uint8_t((c.flags | record_new) & ~(0x08 | record_named));
            ++i;
        } else if (order > 0) {
            ++j;   // gone since the last reading
        } else {
            std::memcpy(c.name, previous[j].name, sizeof c.name);
            c.flags = uint8_t((c.flags & ~(record_new | 0x08)) | record_named);
            // Stores the name for the process as well, so a new connection of a process already
            // known gets it without a snapshot.
            names.emplace(c.process_id, name_of(c));
            ++i;
            ++j;
        }
    }
}

bool connection_table::lookup(uint32_t process_id, std::u16string& name)
{
    auto it = names.find(process_id);
    // A process may be missing from the snapshot too. The flag keeps further misses in the same
    // reading from taking another one.
    if (it == names.end() && !snapshot_taken) {
        // The expensive call: at most once per reading, and only for a
        // process that no earlier reading named.
        snapshot_taken = true;
        ++snapshots;
        const win::handle s = win::create_toolhelp32_snapshot(win::th32cs_snapprocess, 0);
        if (s == win::invalid_handle_value) {
            snapshot_complete = false;
        } else {
            win::process_entry32w e;
            e.size = sizeof e;
            for (bool ok = win::process32_first_w(s, &e); ok; ok = win::process32_next_w(s, &e)) {
                // An entry of another size is skipped and the reading marked incomplete. The size
                // is restored because the next call expects it to be set.
                if (e.size != sizeof e) {
                    snapshot_complete = false;
                    e.size = sizeof e;
                    continue;
                }
                const char16_t* end = std::find(std::begin(e.exe_file), std::end(e.exe_file), u'\0');
                // An entry already in the map stays, so a name taken over by the merge wins over
                // the one in the snapshot.
                names.emplace(e.process_id, std::u16string(static_cast<const char16_t*>(e.exe_file), end));
            }
            win::close_handle(s);
        }
        it = names.find(process_id);
    }
    if (it == names.end()) return false;
    name = it->second;
    return true;
}

void connection_table::name_records()
{
    for (connection_record& r : current) {
        if (r.flags & record_named) continue;
        std::u16string name;
        if (lookup(r.process_id, name)) {
            set_name(r, name);
            r.flags |= record_named;
        } else {
            // The flag stays clear here, which shows that the text is a process number in brackets
            // and not a found name: process 1234 gives "(1234)".
            set_name(r, cl::format(u"(%?)", r.process_id));
        }
    }
}

bool get_connections(connection_table& t)
{
    // Held for the whole reading, since both lists, the name map and the counters are rewritten
    // step by step.
    std::lock_guard<std::mutex> guard(t.lock);
    // The last reading becomes the previous one without copying; the list before it is cleared and
    // filled anew.
    std::swap(t.current, t.previous);
    t.current.clear();
    t.snapshot_taken = false;
    t.snapshot_complete = true;
    t.read_table(true, false);
    t.read_table(false, false);
    t.read_table(true, true);
    t.read_table(false, true);
    // The rows arrive table by table, so they must be brought into one order before the merge. The
    // previous list was sorted this way in its own reading.
    std::sort(t.current.begin(), t.current.end(),
              [](const connection_record& a, const connection_record& b) { return compare_table(a, b) < 0; });
    // Emptied before the merge, which puts back only the names of connections that still exist. A
    // process number in use again by another program thus does not keep a name from an ended
    // connection.
    t.names.clear();
    t.merge_previous();
    t.name_records();

    std::vector<connection_record> out(t.current);
    // One more record closes the result and carries figures instead of a connection: five 32-bit
    // numbers in bytes 0 to 19 and the completeness mark in byte 20. Its flags are set after the
    // figures are copied in and mark it as the trailer.
    connection_record trailer = blank_record();
    const uint32_t figures[5] = {t.snapshots, t.tcp_calls, t.udp_calls, t.event_signals.load(),
                                 t.delayed_readings.load()};
    std::memcpy(&trailer, figures, sizeof figures);
    reinterpret_cast<uint8_t*>(&trailer)[20] = t.snapshot_complete ? 1 : 0;
    trailer.flags = record_trailing;
    out.push_back(trailer);
    t.result.swap(out);
    // The count leaves out the trailer, so the result holds one record more than it says.
    t.count = t.current.size();
    // These three start again for each reading, while the signal and delayed-reading counters run
    // on.
    t.snapshots = t.tcp_calls = t.udp_calls = 0;
    return t.count != 0;
}

void print_connections()
{
    connection_table t;
    if (!get_connections(t)) return;
    // Copies only the counted records, so the trailer is not printed, and leaves the result in its
    // own order.
    std::vector<connection_record> records(t.result.begin(), t.result.begin() + ptrdiff_t(t.count));
    std::sort(records.begin(), records.end(),
              [](const connection_record& a, const connection_record& b) { return compare_print(a, b) < 0; });
    // unique removes only neighbours, so it relies on the sort just done with the same comparison.
    // Records that differ in state alone count as equal.
    records.erase(std::unique(records.begin(), records.end(),
                              [](const connection_record& a, const connection_record& b) {
                                  return compare_print(a, b) == 0;
                              }),
                  records.end());
    static const char16_t* const state_names[] = {u"???",        u"CLOSED",      u"LISTENING", u"SYN_SENT",
                                                  u"SYN_RCVD",   u"ESTABLISHED", u"FIN_WAIT1", u"FIN_WAIT2",
                                                  u"CLOSE_WAIT", u"CLOSING",     u"LAST_ACK",  u"TIME_WAIT",
                                                  u"DELETE_TCB"};
    cl::text_table table;
    table.default_spacing = 2;
    for (const char16_t* title : {u"Local address", u"Remote address", u"State", u"Program"}) table.add_cell(title);
    table.new_row();
    table.new_row();
    for (const connection_record& r : records) {
        const bool tcp = r.flags & record_tcp;
        table.add_cell(cl::format(u"%#?:%?", r.local, host_port(r.local_port)));
        // Only a TCP connection that is not listening shows a remote side; the other rows get an
        // empty cell to keep the columns in line.
        table.add_cell(tcp && r.state != tcp_state_listening
                           ? cl::format(u"%#?:%?", r.remote, host_port(r.remote_port))
                           : std::u16string());
        table.add_cell(tcp ? state_names[r.state < std::size(state_names) ? r.state : 0] : u"UDP");
        table.add_cell(cl::format(u"%?:%?", name_of(r), r.process_id));
        table.new_row();
    }
    cl::stdout_write(table.format_ansi());
}

std::string tcpview_json()
{
    connection_table t;
    if (!get_connections(t)) return "[]";
    static const cl::dual_ip_adr unspecified_v4 = from_v4(0);
    cl::jformat j(true);
    j.add(cl::jbracket_open);
    for (size_t i = 0; i < t.count; ++i) {
        const connection_record& r = t.result[i];
        const bool tcp = r.flags & record_tcp;
        // Keeps TCP only when established, and drops any record without a remote address, in the
        // all-zero form or as IPv4 0.0.0.0.
        if ((tcp && r.state != tcp_state_established) || r.remote.is_zero() || r.remote == unspecified_v4) continue;
        // A reading has no traffic figures, so rx and tx are filled with "-".
        const std::string kind = tcp ? "tcp" : "udp", none = "-";
        const std::u16string program = name_of(r);
        j.add(cl::jbrace_open)
            .add(cl::jnv("t", kind))
            .add(cl::jnv("d", r.remote))
            .add(cl::jnv("p", program))
            .add(cl::jnv("rx", none))
            .add(cl::jnv("tx", none))
            .add(cl::jbrace_close);
    }
    j.add(cl::jbracket_close);
    return j.str();
}

namespace {

// Both handles live as long as the library, so that arming, triggering and cancelling refer to the
// same two jobs.
cl::timer_handle trigger_job{nullptr};
cl::timer_handle deliver_job{nullptr};

}  // namespace

connection_table& library_connection_table()
{
    // Created on first use and kept, so each reading finds the one before it and can take over its
    // names.
    static connection_table table;
    return table;
}

void tcpview_trigger()
{
    ++library_connection_table().event_signals;
    // A reading still pending absorbs the signal.
    cl::add_timer(&cl::fast_timer, &deliver_job, tcpview_deliver, delivery_delay_ms, cl::timer_one_shot, false);
}

void tcpview_deliver()
{
    connection_table& t = library_connection_table();
    ++t.delayed_readings;
    // With no connections the driver is not called, although the result then still holds a
    // trailer.
    if (!get_connections(t) || t.count == 0) return;
    ku_block b;
    b.type = ku_data;
    // The address goes as a 64-bit number whatever the pointer size. It points into the lasting
    // table, so the memory does not end with this function.
    b.value = uint64_t(reinterpret_cast<uintptr_t>(t.result.data()));
    // Taken from the size of the result and not from the count, so the trailer is sent along.
    b.length = uint32_t(t.result.size() * sizeof(connection_record));
    the_driver().ku_call("tcpview", b);
}

void arm_connection_table_job()
{
    // This job is tied to the event in the globals, so that event has to be set up before the job
    // is armed.
    cl::add_timer(&cl::fast_timer, &trigger_job, tcpview_trigger, globals().tcpview_event, 0, false);
}

void cancel_connection_table_jobs()
{
    // The trigger goes first because it is what arms the delivery; in the other order it could add
    // a delivery after that job was cancelled.
    cl::cancel_timer(&trigger_job, true);
    cl::cancel_timer(&deliver_job, true);
}

}  // namespace velkond
