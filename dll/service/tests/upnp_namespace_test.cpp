// upnp_namespace_test.cpp: the gateway discovery against a gateway that the
// test plays inside a network namespace of its own (SSDP on the namespace's
// multicast, its description and SOAP answers over HTTP on the gateway's
// address): the search passes under the fake clock, the sender check, the
// way from the answer to the driver's router information, and the service's
// stop while a slow gateway holds a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/route_info.h"
#include "dll/service/service_globals.h"
#include "dll/service/tests/namespace_child.h"
#include "dll/service/upnp_gateway.h"
#include "platform/machine/test_root.h"
#include "platform/win32/service/service.h"
#include "platform/win32/service/service_state.h"
#include "platform/win32/sync/win_error.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"

namespace upnp_namespace_test {

constexpr char child_env[] = "KV_UPNP_NAMESPACE_CHILD";
constexpr char router[] = "192.168.77.1", rogue[] = "192.168.77.5";

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The PC on upnp0, the gateway (and another LAN host) on the peer end.
bool make_line()
{
    return run("ip link set lo up") && run("ip link add upnp0 type veth peer name upnp1") &&
           run("ip addr add 192.168.77.10/24 dev upnp0") && run("ip addr add 192.168.77.1/24 dev upnp1") &&
           run("ip addr add 192.168.77.5/24 dev upnp1") && run("ip link set upnp0 up") && run("ip link set upnp1 up");
}

// Up to three minutes: a service started under the whole test suite on a
// slow machine took more than one to fetch its first description.
template <typename F>
bool eventually(F&& done)
{
    for (int i = 0; i < 18000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

int udp_from(const char* address)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
}

// The SSDP side of the gateway: counts the searches it hears on the group and
// answers the first ones, from the gateway and from another LAN host.
class ssdp_responder {
public:
    ssdp_responder(std::string st, std::string location, int answers)
        : st(std::move(st)), location(std::move(location)), answers_left(answers)
    {
        listener = ::socket(AF_INET, SOCK_DGRAM, 0);
        const int one = 1;
        ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(1900);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        // The searches leave on upnp0; the copy looped back there is the one heard.
        ip_mreqn m{};
        ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
        m.imr_ifindex = int(::if_nametoindex("upnp0"));
        ::setsockopt(listener, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
        from_router = udp_from(router);
        from_rogue = udp_from(rogue);
        worker = std::thread([this] { serve(); });
    }
    ~ssdp_responder()
    {
        stopping = true;
        worker.join();
        ::close(listener);
        ::close(from_router);
        ::close(from_rogue);
    }
    std::atomic<int> searches{0};

private:
    void serve()
    {
        while (!stopping) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buffer[2048];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(listener, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0 || std::string(buffer, size_t(n)).rfind("M-SEARCH * HTTP/1.1\r\n", 0) != 0) continue;
            ++searches;
            if (answers_left <= 0) continue;
            --answers_left;
            // The other host first: its answer is read first and must change nothing.
            const std::string fake = "HTTP/1.1 200 OK\r\nST: " + st + "\r\nUSN: uuid:rogue\r\nLOCATION: http://" +
                                     rogue + ":8080/desc.xml\r\n\r\n";
            const std::string real = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nst: " + st +
                                     "\r\nusn: uuid:gateway\r\nlocation: " + location + "\r\n\r\n";
            ::sendto(from_rogue, fake.data(), fake.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
            ::sendto(from_router, real.data(), real.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    std::string st, location;
    int answers_left;
    int listener = -1, from_router = -1, from_rogue = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

std::string read_text(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

velkond::route_info_record route_to_gateway()
{
    velkond::route_info_record r;
    r.if_index = ::if_nametoindex("upnp0");
    r.own_ip = cl::ip_adr{{192, 168, 77, 10}};
    r.router_ip = cl::ip_adr{{192, 168, 77, 1}};
    r.router_mac = cl::eth_adr{{2, 0, 0, 0, 0x77, 1}};
    return r;
}

size_t registered(const std::string& usn)
{
    velkond::upnp_registry& r = velkond::upnp_devices();
    std::lock_guard<std::mutex> g(r.lock);
    return r.devices.count(usn);
}

struct upnp_namespace_child : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    drvcall_test::fake_control_device dev;
    std::mutex lock;
    std::vector<std::vector<uint8_t>> router_info;

    void SetUp() override
    {
        if (!std::getenv(child_env)) GTEST_SKIP() << "a child of upnp_namespace";
        ASSERT_TRUE(make_line());
        velkond::globals();
        cl::tracer_add(&cl::msg_tracer, &sink);
        dev.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
        dev.on_request = [this](uint32_t code, std::span<const uint8_t> in) {
            std::lock_guard<std::mutex> g(lock);
            if (code == 0x80002024) router_info.emplace_back(in.begin(), in.end());
            return drvcall_test::answer{};
        };
        ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    }
    void TearDown() override
    {
        velkond::stop_upnp_discovery();
        velkond::the_driver().close();
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    size_t hop_queries()
    {
        size_t n = 0;
        for (const std::u16string& c : dev.commands()) n += c == u"@ping_hop_ips 5";
        return n;
    }
    std::string lines()
    {
        cl::tracer_flush(&cl::msg_tracer);
        return trace;
    }
};

TEST_F(upnp_namespace_child, three_passes_then_silence)
{
    nt::fake_clock clock;
    ssdp_responder gateway("upnp:rootdevice", "http://192.168.77.1:49000/desc.xml", 1);
    velkond::update_routing_info(route_to_gateway());
    // Pass 1: three searches, the answers, the hop query.
    ASSERT_TRUE(eventually([&] { return registered("uuid:gateway") == 1; }));
    // The pass sends its three searches at once; the answer to the first can
    // be registered before the responder has read the other two.
    EXPECT_TRUE(eventually([&] { return gateway.searches >= 3; }));
    EXPECT_EQ(gateway.searches, 3);
    EXPECT_EQ(registered("uuid:rogue"), 0u);
    EXPECT_EQ(hop_queries(), 1u);
    // Passes 2 and 3, one second apart.
    for (int pass = 2; pass <= 3; ++pass) {
        nt::await_timed_waiters(1);
        clock.advance_ms(1000);
        ASSERT_TRUE(eventually([&] { return gateway.searches == 3 * pass; })) << pass;
    }
    // The fourth pass sends nothing and waits 120 s.
    nt::await_timed_waiters(1);
    clock.advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return hop_queries() == 4; }));
    nt::await_timed_waiters(1);
    clock.advance_ms(119000);
    EXPECT_EQ(gateway.searches, 9);
    clock.advance_ms(1000);
    ASSERT_TRUE(eventually([&] { return gateway.searches == 12; }));
    const std::string t = lines();
    EXPECT_NE(t.find("UPnP device uuid:gateway upnp:rootdevice at http://192.168.77.1:49000/desc.xml / 192.168.77.1\n"),
              std::string::npos)
        << t;
    EXPECT_EQ(t.find("uuid:rogue"), std::string::npos) << t;
}

TEST_F(upnp_namespace_child, a_vdsl_gateway_reaches_the_driver)
{
    const std::string dsl_type = "urn:dslforum-org:service:WANDSLInterfaceConfig:1";
    http_test::plain_server http(
        [&](const http_test::received_request& r) {
            if (r.method == "GET")
                return http_test::response(
                    200, "OK", {"Content-Type: text/xml"},
                    "<?xml version=\"1.0\"?><root xmlns=\"urn:dslforum-org:device-1-0\"><device>"
                    "<deviceType>urn:dslforum-org:device:InternetGatewayDevice:1</deviceType>"
                    "<manufacturer>Maker</manufacturer><modelName>Box</modelName><modelNumber>7</modelNumber>"
                    "<deviceList><device><deviceType>urn:dslforum-org:device:WANDevice:1</deviceType><serviceList>"
                    "<service><serviceType>" + dsl_type + "</serviceType><controlURL>/upnp/control/dsl</controlURL>"
                    "</service></serviceList></device></deviceList></device></root>");
            return http_test::response(
                200, "OK", {"Content-Type: text/xml"},
                "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:GetInfoResponse "
                "xmlns:u=\"" + dsl_type + "\"><NewStatus>Up</NewStatus><NewUpstreamCurrRate>1000</NewUpstreamCurrRate>"
                "<NewDownstreamCurrRate>10000</NewDownstreamCurrRate><NewModulationType>VDSL</NewModulationType>"
                "</u:GetInfoResponse></s:Body></s:Envelope>");
        },
        router);
    ASSERT_NE(http.port(), 0);
    ssdp_responder gateway("urn:dslforum-org:device:InternetGatewayDevice:1",
                           "http://192.168.77.1:" + std::to_string(http.port()) + "/desc.xml", 3);
    velkond::update_routing_info(route_to_gateway());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> g(lock);
        return !router_info.empty();
    })) << lines();
    std::vector<uint8_t> r;
    {
        std::lock_guard<std::mutex> g(lock);
        r = router_info.front();
    }
    ASSERT_EQ(r.size(), 45u);
    uint32_t size, index, medium;
    uint64_t up_current, down_current;
    std::memcpy(&size, &r[0], 4);
    std::memcpy(&index, &r[4], 4);
    std::memcpy(&up_current, &r[8], 8);
    std::memcpy(&down_current, &r[16], 8);
    std::memcpy(&medium, &r[40], 4);
    EXPECT_EQ(size, 45u);
    EXPECT_EQ(index, ::if_nametoindex("upnp0"));
    EXPECT_EQ(up_current, 1000000u / 8);
    EXPECT_EQ(down_current, 10000000u / 8);
    EXPECT_EQ(medium, 12u);
    EXPECT_EQ(r[44], 1);
    EXPECT_EQ(velkond::current_router_text(), "Maker|Box|7");
    EXPECT_EQ(registered("uuid:rogue"), 0u);
    for (const http_test::received_request& q : http.requests())
        EXPECT_NE(q.raw_head.find("Host: 192.168.77.1:"), std::string::npos) << q.raw_head;
}

// The service as the service manager runs it (kez -service with velkond)
// finds a gateway whose description trickles in two bytes at a time; the
// stop while that request is under way ends within the manager's wait hint
// with the service's process gone.
TEST_F(upnp_namespace_child, a_stop_ends_the_service_while_a_slow_gateway_holds_a_request)
{
    ASSERT_TRUE(run("ip route add default via 192.168.77.1 dev upnp0"));
    ASSERT_TRUE(run("ip neigh replace 192.168.77.1 lladdr 02:00:00:00:77:01 dev upnp0 nud permanent"));
    const std::filesystem::path data = root.path() / "c/ProgramData/Tumo/korvalune";
    std::filesystem::create_directories(data);
    // Literal ping destinations: the namespace has no name server.
    std::ofstream(data / "global.ini") << "[Param]\r\nping_dest=198.51.100.10\r\nping_dest_v6=2001:db8::10\r\n";
    std::filesystem::create_directories(root.path() / "c/x");
    std::filesystem::copy_file(VELKOND_LIBRARY, root.path() / "c/x/velkond.dll");
    http_test::pushing_server slow(2, 100, 1 << 20, router);
    ASSERT_NE(slow.port(), 0);
    // Every search is answered: under the whole suite the service's first
    // round sometimes led to no fetch, and its next round comes two minutes
    // later (the bounded wait below covers it).
    ssdp_responder gateway("urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                           "http://192.168.77.1:" + std::to_string(slow.port()) + "/desc.xml", 1000);

    win::sc_handle manager = win::open_sc_manager_w(nullptr, nullptr, win::sc_manager_all_access);
    const std::string line = "\"" + std::string(KEZ_PROGRAM) + "\" -service -dllpath C:\\x\\velkond.dll";
    win::sc_handle service = win::create_service_w(manager, u"KorvaluneS", nullptr, win::service_all_access,
                                                   win::service_win32_own_process, win::service_demand_start,
                                                   win::service_error_normal,
                                                   std::u16string(line.begin(), line.end()).c_str());
    ASSERT_NE(service, nullptr);
    struct cleanup {
        win::sc_handle manager, service;
        ~cleanup()
        {
            win::service_status st;
            win::control_service(service, win::service_control_stop, &st);
            for (int i = 0; i < 3000 && win::query_service_status(service, &st) && st.current_state != win::service_stopped; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            win::delete_service(service);
            win::close_service_handle(service);
            win::close_service_handle(manager);
        }
    } at_end{manager, service};
    ASSERT_TRUE(win::start_service_w(service, 0, nullptr)) << win::get_last_error();
    // The device's thread is fetching the description (bounded wait).
    ASSERT_TRUE(eventually([&] { return slow.sent > 0; }))
        << "searches heard: " << gateway.searches << "\nthe service's trace:\n" << read_text(data / "trace.txt");
    win::scm::status_record record;
    ASSERT_TRUE(win::scm::read_status(u"KorvaluneS", record));

    win::service_status st;
    ASSERT_TRUE(win::control_service(service, win::service_control_stop, &st));
    // The manager says stopped only once the process has ended; the wait
    // for it is bounded by the wait hint it gives meanwhile.
    ASSERT_TRUE(win::query_service_status(service, &st));
    const uint32_t hint = std::max<uint32_t>(st.wait_hint, 1000);
    for (uint32_t waited = 0; waited < hint && st.current_state != win::service_stopped; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(win::query_service_status(service, &st));
    }
    EXPECT_EQ(st.current_state, win::service_stopped);
    EXPECT_FALSE(win::scm::process_alive(record.pid));
    EXPECT_TRUE(slow.client_gone || eventually([&] { return slow.client_gone.load(); }));
}

TEST(upnp_namespace, gateway_in_a_namespace)
{
    if (std::getenv(child_env)) GTEST_SKIP() << "the child runs its own part only";
    const std::string why = namespace_child::why_not();
    if (!why.empty()) GTEST_SKIP() << why;
    for (const char* test : {"upnp_namespace_child.three_passes_then_silence", "upnp_namespace_child.a_vdsl_gateway_reaches_the_driver",
                             "upnp_namespace_child.a_stop_ends_the_service_while_a_slow_gateway_holds_a_request"})
        EXPECT_EQ(namespace_child::run(child_env, test), 0) << test << ": the child's output is above";
}

}  // namespace upnp_namespace_test
