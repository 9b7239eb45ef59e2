// upnp_hostile_test.cpp: the gateway client against a hostile gateway and
// hostile LAN hosts that the test plays on the loopback address: a flood of
// other hosts' answers leaves room for the gateway's own, answers and SOAP
// values cannot forge trace lines, the description follows no redirect, a
// huge description is cut while it arrives, a slow one ends at the time
// limit of gateway queries, at the stop of discovery and at a route change.
#include "dll/service/upnp_gateway.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "common/http_client/tests/loopback_server.h"
#include "common/ini/cached_ini.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"
#include "dll/service/tests/upnp_gateway_route.h"
#include "platform/machine/test_root.h"

namespace upnp_hostile_test {

using upnp_test_route::gateway;
using upnp_test_route::gateway_route;
using upnp_test_route::other_host;
constexpr char igd[] = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";

std::string ssdp_answer(const std::string& usn, const std::string& st, const std::string& location)
{
    return "HTTP/1.1 200 OK\r\nUSN: " + usn + "\r\nST: " + st + "\r\nLOCATION: " + location + "\r\n\r\n";
}

struct upnp_hostile : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};

    upnp_hostile()
    {
        velkond::globals();
        cl::tracer_add(&cl::msg_tracer, &sink);
        upnp_test_route::set_gateway_route();
    }
    ~upnp_hostile() override
    {
        velkond::stop_upnp_discovery();
        velkond::globals().global_ini.close();
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    std::string lines()
    {
        cl::tracer_flush(&cl::msg_tracer);
        return trace;
    }
    static size_t registered(const std::string& usn = {})
    {
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        return usn.empty() ? r.devices.size() : r.devices.count(usn);
    }
    void set_global_ini(const std::string& text)
    {
        const std::filesystem::path dir = root.path() / "c/ProgramData/Tumo/korvalune";
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "global.ini") << text;
        velkond::globals().global_ini.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", true);
    }
    // A device of the gateway, without its thread, whose description is at the URL.
    static velkond::upnp_device device_at(const std::u16string& location)
    {
        return velkond::upnp_device(gateway, "uuid:gw", igd, cl::to_utf8(location), gateway_route());
    }
};

// Another host on the path (a hop, so its answers count) fills the registry
// and the gateway threads; the gateway's own answer still finds room.
TEST_F(upnp_hostile, a_flood_from_other_hosts_leaves_room_for_the_gateway)
{
    {
        velkond::global_routing_info_t& info = velkond::routing_info();
        std::lock_guard<std::mutex> g(info.lock);
        info.hop_addresses = {other_host};
    }
    for (size_t i = 0; i < velkond::max_upnp_devices; ++i)
        velkond::routing_info().handle_ssdp_reply(
            ssdp_answer("uuid:foreign-" + std::to_string(i), i < velkond::max_gateway_threads ? igd : "upnp:rootdevice",
                        "http://127.0.0.2:1/d.xml"),
            false, other_host);
    ASSERT_EQ(registered(), velkond::max_upnp_devices);
    velkond::routing_info().handle_ssdp_reply(ssdp_answer("uuid:gateway", igd, "http://127.0.0.1:1/d.xml"), false,
                                              gateway);
    EXPECT_EQ(registered("uuid:gateway"), 1u);
    EXPECT_EQ(registered(), velkond::max_upnp_devices);
    // Its own answers do not push each other out.
    velkond::routing_info().handle_ssdp_reply(ssdp_answer("uuid:gateway-2", "upnp:rootdevice", "http://127.0.0.1:1/e.xml"),
                                              false, gateway);
    EXPECT_EQ(registered("uuid:gateway"), 1u);
    EXPECT_EQ(registered("uuid:gateway-2"), 1u);
}

// Line feeds and other control characters of an answer and of SOAP values
// reach the trace escaped: no line of the peer's making.
TEST_F(upnp_hostile, answers_and_soap_values_cannot_forge_trace_lines)
{
    velkond::routing_info().handle_ssdp_reply(
        ssdp_answer("uuid:a\n12:00:00.000 forged\x1b[2J", "upnp:rootdevice", "http://127.0.0.1:1/d.xml"), false,
        gateway);
    const std::string type = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";
    http_test::plain_server server([&](const http_test::received_request&) {
        return http_test::response(
            200, "OK", {"Content-Type: text/xml"},
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:GetInfoResponse xmlns:u=\"" +
                type + "\"><NewValue>up&#10;12:00:00.000 forged too</NewValue></u:GetInfoResponse></s:Body></s:Envelope>");
    });
    velkond::upnp_device d = device_at(server.url("/d.xml"));
    const std::string key = "urn:schemas-upnp-org:device:WANDevice:1|" + type;
    d.services[key] = cl::to_utf8(server.url("/control"));
    velkond::soap_args out;
    EXPECT_TRUE(d.do_call_service(key, "GetInfo", {}, out, true));
    EXPECT_EQ(out["NewValue"], "up\n12:00:00.000 forged too");   // the value itself stays as it came
    const std::string t = lines();
    EXPECT_EQ(t.find("\n12:00:00.000 forged"), std::string::npos) << t;
    EXPECT_NE(t.find("UPnP device uuid:a\\x0a12:00:00.000 forged\\x1b[2J upnp:rootdevice"), std::string::npos) << t;
    EXPECT_NE(t.find("   NewValue = up\\x0a12:00:00.000 forged too\n"), std::string::npos) << t;
}

// A description answered with a redirect (here to another port of the
// host's loopback) is not followed: the target is never asked.
TEST_F(upnp_hostile, the_description_follows_no_redirect)
{
    http_test::plain_server elsewhere([](const http_test::received_request&) {
        return http_test::response(200, "OK", {}, "<root/>");
    });
    const std::string target = cl::to_utf8(elsewhere.url("/admin"));
    http_test::plain_server server([&](const http_test::received_request&) {
        return http_test::response(302, "Found", {"Location: " + target}, "");
    });
    velkond::upnp_device d = device_at(server.url("/d.xml"));
    d.load_description();
    EXPECT_TRUE(d.services.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
    EXPECT_NE(lines().find("   redirect to " + target + " not followed\n"), std::string::npos) << lines();
}

// 256 MiB of description: the download ends at the size cap while the bytes
// come, and the sender gets rid of far less than it offered.
TEST_F(upnp_hostile, a_huge_description_is_cut_while_it_arrives)
{
    http_test::pushing_server server(64 * 1024, 0, 256ull << 20);
    velkond::upnp_device d = device_at(server.url("/d.xml"));
    d.load_description();
    EXPECT_TRUE(d.services.empty());
    EXPECT_LT(server.sent.load(), 64ull << 20) << server.sent;
    const std::string t = lines();
    EXPECT_NE(t.find("xml loading error 4294967295/0 for url " + cl::to_utf8(server.url("/d.xml")) + "\n"),
              std::string::npos) << t;
    EXPECT_NE(t.find("   response longer than 8388608 bytes\n"), std::string::npos) << t;
}

// Two bytes every 100 ms: the description ends at the time limit of gateway
// queries (a small one set in global.ini).
TEST_F(upnp_hostile, a_slow_description_ends_at_the_time_limit)
{
    set_global_ini("[param]\r\nrouter_query_timeout=1000\r\n");
    EXPECT_EQ(velkond::router_query_timeout(), 1000u);
    http_test::pushing_server server(2, 100, 1 << 20);
    velkond::upnp_device d = device_at(server.url("/d.xml"));
    d.load_description();
    EXPECT_TRUE(d.services.empty());
    EXPECT_GT(server.sent.load(), 0u);
    EXPECT_NE(lines().find("   time limit reached\n"), std::string::npos) << lines();
}

// A gateway device's thread held by a slow description: the stop of
// discovery ends the request and the thread, well before the time limit.
TEST_F(upnp_hostile, the_stop_ends_a_request_under_way)
{
    set_global_ini("");
    EXPECT_EQ(velkond::router_query_timeout(), 30000u);
    http_test::pushing_server server(2, 100, 1 << 20);
    velkond::routing_info().handle_ssdp_reply(ssdp_answer("uuid:slow", igd, cl::to_utf8(server.url("/d.xml"))), false,
                                              gateway);
    ASSERT_EQ(registered("uuid:slow"), 1u);
    // Bounded wait until the thread's request is under way.
    for (int i = 0; i < 3000 && server.sent == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(server.sent.load(), 0u);
    velkond::stop_upnp_discovery();
    EXPECT_EQ(registered(), 0u);
    EXPECT_NE(lines().find("   cancelled\n"), std::string::npos) << lines();
    // The request's connection went with it.
    for (int i = 0; i < 3000 && !server.client_gone; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(server.client_gone);

    // The same held by a route change (the routing job prunes the devices of
    // the old route): the change goes through and the device is gone.
    http_test::pushing_server again(2, 100, 1 << 20);
    velkond::routing_info().handle_ssdp_reply(ssdp_answer("uuid:slow-2", igd, cl::to_utf8(again.url("/d.xml"))), false,
                                              gateway);
    ASSERT_EQ(registered("uuid:slow-2"), 1u);
    for (int i = 0; i < 3000 && again.sent == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(again.sent.load(), 0u);
    velkond::upnp_route changed = gateway_route();
    changed.router_mac = cl::eth_adr{{2, 0, 0, 0, 0, 2}};
    velkond::prune_upnp_devices(changed);
    EXPECT_EQ(registered(), 0u);
}

}  // namespace upnp_hostile_test
