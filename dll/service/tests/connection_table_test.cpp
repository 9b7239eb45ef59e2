// connection_table_test.cpp: the local connection table: the sockets this
// test opens inside a network namespace of its own, found with its program
// name in the reading, the console listing and the JSON list; the retry loop
// and the naming over tables the test plays; the delivery to the driver.
#include "dll/service/connection_table.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "common/format/format.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "dll/service/tests/namespace_child.h"
#include "dll/service/tests/ping_driver.h"
#include "platform/machine/test_root.h"
#include "platform/net/connection_tables.h"

// No included header of the service declares this export, so the test declares it by its plain C
// name.
extern "C" void dump_connections();

namespace {

// Tells the two processes apart: the child test skips unless this variable is set, and the parent
// test skips if it is.
constexpr char child_env[] = "KV_CONNECTION_TABLE_CHILD";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string program_name()
{
    char self[4096];
    // readlink writes no terminating zero, so the string is built from the returned length. A
    // failure returns -1 and gives an empty name.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

std::string name_of(const velkond::connection_record& r)
{
    std::u16string n;
    // Copies up to the first zero, so that the unused rest of the field does not end up in the
    // compared name.
    for (char16_t c : r.name) {
        if (!c) break;
        n += c;
    }
    return cl::to_utf8(n);
}

// The tables keep a port in network byte order in the low 16 bits of a 32-bit field: port 80 is
// stored as the bytes 00 50.
uint16_t port_of(uint32_t field) { return ntohs(uint16_t(field)); }

// Closes the descriptor at the end of the scope, also when an ASSERT leaves the test early; -1
// from a failed open is skipped.
struct fd_owner {
    int fd;
    ~fd_owner()
    {
        if (fd >= 0) ::close(fd);
    }
};

// A TCP listener of the family on the address and port (0: any free port); its port.
int listener(int family, const char* address, uint16_t& port)
{
    const int fd = ::socket(family, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    socklen_t len;
    if (family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &v4->sin_addr);
        len = sizeof *v4;
    } else {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &v6->sin6_addr);
        len = sizeof *v6;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4) != 0) return -1;
    // getsockname reads the length as the buffer size and overwrites it, so it is set back to the
    // full storage size. The call is what reveals the port the kernel chose when 0 was asked for.
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
    return fd;
}

int connect_v4(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? fd : -1;
}

// Returns the first record that matches in protocol, state and both ports, or null. The default
// remote port 0 fits a listener, which has no peer. States are the Windows TCP numbers: 2 is
// listening, 5 is established.
const velkond::connection_record* find(const velkond::connection_table& t, bool tcp, uint32_t state,
                                       uint16_t local_port, uint16_t remote_port = 0)
{
    for (size_t i = 0; i < t.count; ++i) {
        const velkond::connection_record& r = t.result[i];
        if (bool(r.flags & velkond::record_tcp) == tcp && r.state == state && port_of(r.local_port) == local_port &&
            port_of(r.remote_port) == remote_port)
            return &r;
    }
    return nullptr;
}

uint32_t trailer_word(const velkond::connection_table& t, size_t index)
{
    uint32_t v;
    // The trailer is the record right behind the last connection, at index count. Its counters are
    // read as 32-bit words from its start, copied bytewise because the record type has other
    // fields there.
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(&t.result[t.count]) + index * 4, 4);
    return v;
}

// The child's part: runs inside a namespace of its own, whose only sockets
// are the ones it opens.
TEST(connection_table_child, finds_its_own_sockets)
{
    if (!std::getenv(child_env)) GTEST_SKIP() << "the child of connection_table.own_sockets_in_a_namespace";
    ASSERT_TRUE(run("ip link set lo up"));
    uint16_t port = 0, low = 80, high = 1024, port6 = 5357;
    fd_owner listening{listener(AF_INET, "127.0.0.1", port)};
    ASSERT_GE(listening.fd, 0);
    fd_owner client{connect_v4(port)};
    ASSERT_GE(client.fd, 0);
    // Accepting makes the served end a socket of this process too, so one connection shows up as
    // two records with swapped ports.
    fd_owner served{::accept(listening.fd, nullptr, nullptr)};
    ASSERT_GE(served.fd, 0);
    sockaddr_in me{};
    socklen_t len = sizeof me;
    ::getsockname(client.fd, reinterpret_cast<sockaddr*>(&me), &len);
    // The kernel picked the client's port at connect; it is needed to tell the two ends apart
    // below.
    const uint16_t client_port = ntohs(me.sin_port);
    // 80 and 1024 are picked because their order by number and by stored bytes differs, which the
    // listing check below relies on.
    fd_owner l80{listener(AF_INET, "0.0.0.0", low)}, l1024{listener(AF_INET, "0.0.0.0", high)};
    fd_owner l6{listener(AF_INET6, "::1", port6)};
    fd_owner udp{::socket(AF_INET, SOCK_DGRAM, 0)};
    sockaddr_in u{};
    u.sin_family = AF_INET;
    u.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(udp.fd, reinterpret_cast<sockaddr*>(&u), sizeof u), 0);

    const std::string me_name = program_name();
    const uint32_t pid = uint32_t(::getpid());
    velkond::connection_table t;
    ASSERT_TRUE(velkond::get_connections(t));
    // Seven sockets: the first listener, the client and served ends, the listeners on 80, 1024 and
    // IPv6, and the UDP socket. The result holds one record more, the trailer.
    EXPECT_EQ(t.count, 7u);
    ASSERT_EQ(t.result.size(), t.count + 1);
    const velkond::connection_record* l = find(t, true, 2, port);
    const velkond::connection_record* c = find(t, true, 5, client_port, port);
    const velkond::connection_record* s = find(t, true, 5, port, client_port);
    ASSERT_TRUE(l && c && s);
    for (const velkond::connection_record* r : {l, c, s}) {
        EXPECT_EQ(name_of(*r), me_name);
        EXPECT_EQ(r->process_id, pid);
        EXPECT_EQ(r->flags, velkond::record_tcp | velkond::record_new | velkond::record_named);
    }
    EXPECT_EQ(c->remote, cl::dual_ip_adr::from(cl::ip_adr{{127, 0, 0, 1}}));
    // The trailer: one snapshot; two TCP and two UDP calls per family (the
    // first one measures); the process list read completely.
    EXPECT_EQ(t.result[t.count].flags, velkond::record_trailing);
    EXPECT_EQ(trailer_word(t, 0), 1u);
    EXPECT_EQ(trailer_word(t, 1), 4u);
    EXPECT_EQ(trailer_word(t, 2), 4u);
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(&t.result[t.count])[20], 1);

    // The second reading knows every connection: names taken over, nothing new, no snapshot.
    ASSERT_TRUE(velkond::get_connections(t));
    // The record is looked up again because the reading has refilled the table, so the pointers
    // from the first reading must not be used.
    c = find(t, true, 5, client_port, port);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->flags, velkond::record_tcp | velkond::record_named);
    EXPECT_EQ(name_of(*c), me_name);
    EXPECT_EQ(trailer_word(t, 0), 0u);

    // JSON: the two established ends only, by their remote address.
    const std::string one = "{\"t\":\"tcp\",\"d\":\"127.0.0.1\",\"p\":\"" + me_name + "\",\"rx\":\"-\",\"tx\":\"-\"}";
    EXPECT_EQ(velkond::tcpview_json(), "[" + one + "," + one + "]");

    // The console listing: TCP first, by local endpoint, ports as stored
    // (1024, stored 04 00, before 80, stored 00 50).
    testing::internal::CaptureStdout();
    velkond::print_connections();
    const std::string text = testing::internal::GetCapturedStdout();
    const std::string who = me_name + ":" + std::to_string(pid);
    // The blank after the port ends the match, so that port 80 is not found inside a longer number
    // such as 8080.
    const size_t at1024 = text.find("0.0.0.0:1024 "), at80 = text.find("0.0.0.0:80 ");
    EXPECT_NE(at1024, std::string::npos) << text;
    EXPECT_LT(at1024, at80) << text;
    // Titles, one empty row, then IPv6 first: its address bytes start lower.
    EXPECT_EQ(text.rfind("Local address    Remote address   State        Program\n\n[::1]:5357   ", 0), 0u) << text;
    for (const std::string& line : {cl::format("127.0.0.1:%?", client_port), std::string("[::1]:5357"),
                                    cl::format("127.0.0.1:%?", port)}) {
        // The leading newline ties the match to the first column; the same endpoint also occurs as
        // the remote address of other rows.
        const size_t at = text.find("\n" + line + " ");
        ASSERT_NE(at, std::string::npos) << line << "\n" << text;
        const std::string row = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
        EXPECT_NE(row.find(who), std::string::npos) << row;
    }
    const size_t listen_at = text.find("\n127.0.0.1:" + std::to_string(port) + " ");
    const std::string listen_row = text.substr(listen_at + 1, text.find('\n', listen_at + 1) - listen_at - 1);
    EXPECT_NE(listen_row.find("LISTENING"), std::string::npos) << listen_row;
    // The listener's row must not show the client as its peer, although both share the local port.
    EXPECT_EQ(listen_row.find("127.0.0.1:" + std::to_string(client_port)), std::string::npos) << listen_row;
    // len still holds the size from an earlier call and is set again, then u receives the port the
    // kernel gave the UDP socket.
    len = sizeof u;
    ::getsockname(udp.fd, reinterpret_cast<sockaddr*>(&u), &len);
    const size_t udp_at = text.find("\n127.0.0.1:" + std::to_string(ntohs(u.sin_port)) + " ");
    ASSERT_NE(udp_at, std::string::npos) << text;
    const std::string udp_row = text.substr(udp_at + 1, text.find('\n', udp_at + 1) - udp_at - 1);
    EXPECT_NE(udp_row.find("  UDP  "), std::string::npos) << udp_row;
    EXPECT_GT(udp_at, listen_at) << text;

    // The export behind "kez -tcpview" prints the same table.
    machine::test_root root;
    // dump_connections loads and writes back global.ini; the test root above takes the place of
    // drive C, so those files stay in the test's own directory.
    testing::internal::CaptureStdout();
    dump_connections();
    const std::string exported = testing::internal::GetCapturedStdout();
    EXPECT_EQ(exported.rfind("Local address    Remote address   State        Program\n\n[::1]:5357   ", 0), 0u)
        << exported;
    EXPECT_NE(exported.find(who), std::string::npos) << exported;
}

TEST(connection_table, own_sockets_in_a_namespace)
{
    // Keeps the child from starting a child of its own if it ever reaches this test.
    if (std::getenv(child_env)) GTEST_SKIP() << "the child runs its own part only";
    const std::string why = namespace_child::why_not();
    if (!why.empty()) GTEST_SKIP() << why;
    EXPECT_EQ(namespace_child::run(child_env, "connection_table_child.finds_its_own_sockets"), 0)
        << "the child's output is above";
}

// Tables the test plays: each call answers from the script.
struct played_table {
    // The functions are called without an object, so the script, the rows and the call counter
    // have to be static; each test step resets them.
    static inline std::vector<uint32_t> results;
    static inline std::vector<iphlp::mib_tcprow_owner_pid> rows;
    static inline size_t calls = 0;
    static uint32_t tcp(void* table, uint32_t* size, bool, uint32_t family, uint32_t, uint32_t)
    {
        // Calls beyond the end of the script answer 50, so an unexpected extra call shows up as a
        // failure.
        const uint32_t r = calls < results.size() ? results[calls] : 50;
        ++calls;
        // Only IPv4 (family 2) has rows. An IPv6 call gets 232, no data, but has already been
        // counted and has used up a script entry.
        if (family != 2) return 232;
        const uint32_t needed = uint32_t(4 + rows.size() * sizeof(iphlp::mib_tcprow_owner_pid));
        // Behaves as the Windows call does: a missing or short buffer gives 122 and the needed
        // size even where the script says 0. One row of six 32-bit fields needs 4 + 24 = 28 bytes.
        if (r == 122 || (r == 0 && (!table || *size < needed))) {
            *size = needed;
            return 122;
        }
        // A scripted failure leaves *size as the caller set it, which is why the expected trace
        // line shows sz=0.
        if (r != 0) return r;
        const uint32_t n = uint32_t(rows.size());
        std::memcpy(table, &n, 4);
        std::memcpy(static_cast<uint8_t*>(table) + 4, rows.data(), rows.size() * sizeof rows[0]);
        *size = needed;
        return 0;
    }
    static uint32_t none(void*, uint32_t* size, bool, uint32_t, uint32_t, uint32_t)
    {
        *size = 0;
        return 232;
    }
};

TEST(connection_table, retries_and_names_over_played_tables)
{
    std::string trace;
    cl::string_trace sink(&trace);
    cl::tracer_add(&cl::msg_tracer, &sink);
    velkond::connection_table t;
    t.tcp_table = played_table::tcp;
    t.udp_table = played_table::none;

    // Four answers of "too small": nothing, no line; then a failure is traced.
    played_table::calls = 0;
    played_table::results = {122, 122, 122, 122};
    played_table::rows = {{5, 0x0100007f, htons(80), 0x0200007f, htons(4000), 4000000001u}};
    EXPECT_FALSE(velkond::get_connections(t));
    EXPECT_EQ(played_table::calls, 5u);   // four IPv4 tries, one IPv6 call
    // A failed reading still leaves a trailer, and its call counter includes the IPv6 call: 4 + 1
    // = 5.
    EXPECT_EQ(trailer_word(t, 1), 5u);
    played_table::calls = 0;
    // An error other than 122 is not retried: the first IPv4 call gets 50 and is traced.
    played_table::results = {50};
    EXPECT_FALSE(velkond::get_connections(t));
    cl::tracer_flush(&cl::msg_tracer);
    EXPECT_NE(trace.find("GetExtendedTcpTable(AF_INET) returned 50, sz=0, max=0\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("GetExtendedUdpTable(AF_INET) returned 232, sz=0, max=0\n"), std::string::npos) << trace;
    EXPECT_NE(trace.find("GetExtendedTcpTable(AF_INET6) returned 232, sz=0, max=0\n"), std::string::npos) << trace;

    // A process that has gone keeps the "(pid)" form, also in later readings.
    played_table::calls = 0;
    // The first 0 turns into 122 because the measuring call brings no buffer that fits; the next
    // one fills the table.
    played_table::results = {0, 0, 0, 0};
    ASSERT_TRUE(velkond::get_connections(t));
    ASSERT_EQ(t.count, 1u);
    EXPECT_EQ(name_of(t.result[0]), "(4000000001)");
    // New but not named: the process was looked for in one snapshot and not found.
    EXPECT_EQ(t.result[0].flags, velkond::record_tcp | velkond::record_new);
    EXPECT_EQ(trailer_word(t, 0), 1u);
    played_table::calls = 0;
    ASSERT_TRUE(velkond::get_connections(t));
    EXPECT_EQ(name_of(t.result[0]), "(4000000001)");
    // The "(pid)" text taken over from the first reading counts as a name, so the record is marked
    // named and no further snapshot is taken.
    EXPECT_EQ(t.result[0].flags, velkond::record_tcp | velkond::record_named);
    EXPECT_EQ(trailer_word(t, 0), 0u);
    // The sink writes into the local string, so it must leave the tracer before that string is
    // destroyed.
    cl::tracer_remove(&cl::msg_tracer, &sink);
}

// Two signals in a row cause one reading and one delivery of whole records.
TEST(connection_table, signals_are_delivered_once_to_the_driver)
{
    machine::test_root root;
    uint16_t port = 0;
    fd_owner listening{listener(AF_INET, "127.0.0.1", port)};   // at least one connection
    velkond::globals();
    // Starts the timer threads without the rest of service_start; the delayed reading that the
    // signals cause needs them.
    velkond::lib_enter();
    ping_test::ping_driver drv(root.path());
    ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    // The library's table is shared by the whole process and its counters may already be above 0,
    // so the checks at the end compare differences.
    const uint32_t signals = velkond::library_connection_table().event_signals;
    const uint32_t readings = velkond::library_connection_table().delayed_readings;
    velkond::tcpview_trigger();
    velkond::tcpview_trigger();
    std::vector<ping_test::named_call> seen;
    // Polls for about 15 seconds at most (3000 times 5 ms). The list is rebuilt from all recorded
    // calls in each pass, so no call is counted twice.
    for (int i = 0; i < 3000; ++i) {
        seen.clear();
        for (const auto& c : drv.calls())
            if (c.name == "tcpview") seen.push_back(c);
        if (!seen.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // The jobs are cancelled before the driver closes and the threads stop, so that none of them
    // runs against a closed handle.
    velkond::cancel_connection_table_jobs();
    velkond::the_driver().close();
    velkond::lib_leave();
    ASSERT_EQ(seen.size(), 1u);
    const std::vector<uint8_t>& b = seen[0].bytes;
    // The smallest valid delivery is one connection and the trailer, which is the last record of
    // the block.
    ASSERT_GE(b.size(), 2 * sizeof(velkond::connection_record));
    ASSERT_EQ(b.size() % sizeof(velkond::connection_record), 0u);
    const uint8_t* trailer = b.data() + b.size() - sizeof(velkond::connection_record);
    EXPECT_EQ(trailer[568], velkond::record_trailing);
    uint32_t words[5];
    std::memcpy(words, trailer, sizeof words);
    // Both signals are counted, but only one reading was made for them: the counters rise by 2 and
    // by 1.
    EXPECT_EQ(words[3], signals + 2);
    EXPECT_EQ(words[4], readings + 1);
}

}  // namespace
