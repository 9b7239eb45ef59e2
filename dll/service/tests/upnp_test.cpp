// upnp_test.cpp: the gateway's answers and descriptions, the SOAP line
// queries and the router records for the driver, against a gateway that the
// test plays on 127.0.0.1 (its HTTP server) and a driver played by the test.
#include "dll/service/upnp_gateway.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/driver_link.h"
#include "dll/service/service_globals.h"
#include "common/ini/cached_ini.h"
#include "dll/service/tests/upnp_gateway_route.h"
#include "platform/machine/test_root.h"

namespace {

using upnp_test_route::gateway;
using upnp_test_route::gateway_route;
using upnp_test_route::other_host;
using upnp_test_route::set_gateway_route;

// Both constants are keys into upnp_device::services, made of the type of the device that holds a
// service, a bar and the type of the service. The description test expects load_description to
// build exactly this form, so the query tests can fill the map by hand with them.
constexpr char tr_dsl_if[] = "urn:dslforum-org:device:WANDevice:1|urn:dslforum-org:service:WANDSLInterfaceConfig:1";
constexpr char igd_common[] =
    "urn:schemas-upnp-org:device:WANDevice:1|urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

// Builds a successful answer: a body element named after the action with "Response" added, holding
// one child element per argument in the given order. For GetInfo with NewStatus=Up that is
// u:GetInfoResponse around NewStatus. Values go in unescaped, so they must hold no XML special
// characters.
std::string soap_answer(const std::string& service_type, const std::string& action,
                        const std::vector<std::pair<std::string, std::string>>& args)
{
    std::string body = "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       action + "Response xmlns:u=\"" + service_type + "\">";
    for (const auto& [n, v] : args) body += "<" + n + ">" + v + "</" + n + ">";
    body += "</u:" + action + "Response></s:Body></s:Envelope>";
    return http_test::response(200, "OK", {"Content-Type: text/xml"}, body);
}

// The code and description given here are what the device later keeps as the answer entries
// _upnp_error_code and _upnp_error_desc.
std::string soap_fault(const std::string& code, const std::string& description)
{
    const std::string body =
        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
        code + "</errorCode><errorDescription>" + description +
        "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
    // Sent with status 200: an answer of 400 or more reaches the caller as
    // the HTTP error alone.
    return http_test::response(200, "OK", {"Content-Type: text/xml"}, body);
}

// The gateway's HTTP side: its description and one answer per action.
struct gateway_server {
    // Served for every GET whatever its path, so the tests change it between loads and need no
    // second server.
    std::string description;
    std::map<std::string, std::string> answers;   // action name: the whole response
    // Declared after the two members its handler reads: they are built before a request can come
    // in and are still there while the server is being destroyed.
    http_test::plain_server server{[this](const http_test::received_request& r) { return answer(r); }};

    // A GET gets the description; any other method is taken as a SOAP call and is answered by the
    // action named in its header.
    std::string answer(const http_test::received_request& r)
    {
        if (r.method == "GET") return http_test::response(200, "OK", {"Content-Type: text/xml"}, description);
        for (const auto& [name, value] : r.headers) {
            if (name != "SOAPACTION" && name != "SOAPAction") continue;
            // The action stands between the '#' and the closing quote. In "urn:a:1#GetInfo",
            // quotes included, '#' is at 8 and the last quote at 16, so 16 - 8 - 1 = 7 characters
            // are taken from position 9: GetInfo.
            const std::string action = value.substr(value.find('#') + 1, value.rfind('"') - value.find('#') - 1);
            const auto it = answers.find(action);
            if (it != answers.end()) return it->second;
        }
        // An action without a prepared answer ends here, so a test has to fill in answers for the
        // actions it expects to succeed.
        return http_test::response(404, "Not Found", {}, "");
    }
    // The port comes from the running server, so the URL differs between runs and expected texts
    // must be built from it. The host has to be the address the test devices are given, since URLs
    // on another host are refused.
    std::string location() const { return "http://127.0.0.1:" + std::to_string(server.port()) + "/desc.xml"; }
};

// The control URL is written as given, which lets the tests pass relative, absolute, foreign and
// empty ones.
std::string service_xml(const std::string& type, const std::string& control)
{
    return "<service><serviceType>" + type + "</serviceType><serviceId>x</serviceId><controlURL>" + control +
           "</controlURL></service>";
}

// Shared ground for the tests that touch the service's global state: it catches the trace in a
// string and installs the gateway's route before the body runs. The sink keeps a pointer to the
// string, so the string is declared first and outlives it.
struct upnp_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};

    upnp_fixture()
    {
        velkond::globals();
        cl::tracer_add(&cl::msg_tracer, &sink);
        set_gateway_route();
    }
    ~upnp_fixture() override
    {
        // Discovery ends first, while the driver link and the trace sink are still in place for
        // whatever it does on the way out. The sink goes last because it writes into a member of
        // this object. Stopping also empties the registry, so the next test counts from zero.
        velkond::stop_upnp_discovery();
        velkond::the_driver().close();
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    // Flushes before reading, as lines may still be held back in the tracer. The text grows over
    // the whole test and is never reset, so a check that something is absent covers everything
    // traced so far and must stand before the step that may trace it.
    std::string lines()
    {
        cl::tracer_flush(&cl::msg_tracer);
        return trace;
    }
    // The registry is shared with the service's code, so its lock is held for the count. The lock
    // is a plain mutex: calling this while already holding it would deadlock.
    static size_t registered()
    {
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        return r.devices.size();
    }
};

// Feeds replies one after another into the same registry. The rows depend on their order: the
// second is refused only because the first has already registered uuid:a.
TEST_F(upnp_fixture, answers_count_only_from_the_gateway_itself)
{
    struct row {
        const char* what;
        std::string text;
        cl::dual_ip_adr sender;
        bool registered;
    };
    const std::string loc = "http://127.0.0.1:49000/desc.xml";
    const row rows[] = {
        {"lower-case names", "HTTP/1.1 200 OK\r\nusn: uuid:a\r\nst: upnp:rootdevice\r\nlocation: " + loc + "\r\n\r\n",
         gateway, true},
        {"same USN again", "HTTP/1.1 200 OK\r\nUSN: uuid:a\r\nST: other\r\nLOCATION: " + loc + "\r\n", gateway, false},
        {"mixed case, blanks", "HTTP/1.1 200 OK\r\nUsn :  uuid:b \r\nSt:x\r\nLocation:\t" + loc + "\r\n", gateway, true},
        {"name only begins with LOCATION", "USN: uuid:c\r\nST: x\r\nLOCATIONS: " + loc + "\r\n", gateway, false},
        {"no ST", "USN: uuid:d\r\nLOCATION: " + loc + "\r\n", gateway, false},
        {"another LAN host", "USN: uuid:e\r\nST: x\r\nLOCATION: http://127.0.0.2:49000/d.xml\r\n", other_host, false},
        {"location elsewhere", "USN: uuid:f\r\nST: x\r\nLOCATION: http://127.0.0.2:49000/d.xml\r\n", gateway, false},
        {"not http", "USN: uuid:g\r\nST: x\r\nLOCATION: file://127.0.0.1/etc/passwd\r\n", gateway, false},
    };
    for (const row& r : rows) {
        // Each row is judged by the change in the count, so accepted rows before it do not matter.
        const size_t before = registered();
        velkond::routing_info().handle_ssdp_reply(r.text, false, r.sender);
        EXPECT_EQ(registered(), before + (r.registered ? 1 : 0)) << r.what;
    }
    const std::string t = lines();
    EXPECT_NE(t.find("UPnP device uuid:a upnp:rootdevice at " + loc + " / 127.0.0.1\n"), std::string::npos) << t;
    // The repeated USN came with ST "other". Its absence from the trace shows that the first
    // registration stayed as it was and was not replaced, which the count alone could not tell.
    EXPECT_EQ(t.find("UPnP device uuid:a other"), std::string::npos) << t;
    EXPECT_NE(t.find("UPnP device uuid:b x at " + loc + " / 127.0.0.1\n"), std::string::npos) << t;
}

// Two limits are tested in turn: one on all registered devices and a separate one on gateway
// devices. Every USN is different, so nothing is dropped as a duplicate.
TEST_F(upnp_fixture, a_flood_of_names_is_capped)
{
    for (int i = 0; i < 200; ++i)
        velkond::routing_info().handle_ssdp_reply(
            "USN: uuid:flood-" + std::to_string(i) + "\r\nST: upnp:rootdevice\r\nLOCATION: http://127.0.0.1:1/d.xml\r\n",
            false, gateway);
    EXPECT_EQ(registered(), velkond::max_upnp_devices);
    // Empties the registry again. Left full, it would refuse the gateway devices because of the
    // first limit and the second would not be seen.
    velkond::stop_upnp_discovery();
    // Gateway devices start a thread each: at most a few run at once.
    for (int i = 0; i < 40; ++i)
        velkond::routing_info().handle_ssdp_reply("USN: uuid:igd-" + std::to_string(i) +
                                                      "\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
                                                      "LOCATION: http://127.0.0.1:1/d.xml\r\n",
                                                  false, gateway);
    // The limit on threads shows in the registry's count: a gateway device beyond it is not
    // registered at all, rather than registered without a thread.
    EXPECT_EQ(registered(), velkond::max_gateway_threads);
}

TEST_F(upnp_fixture, description_gives_control_urls_on_the_device_only)
{
    gateway_server gw;
    gw.description =
        "<?xml version=\"1.0\"?><root xmlns=\"urn:dslforum-org:device-1-0\"><device>"
        "<deviceType>urn:dslforum-org:device:InternetGatewayDevice:1</deviceType><manufacturer>Maker</manufacturer>"
        "<modelName>Box 7</modelName><serviceList>" +
        service_xml("urn:dslforum-org:service:DeviceInfo:1", "/upnp/control/deviceinfo") +
        "</serviceList><deviceList><device><deviceType>urn:dslforum-org:device:WANDevice:1</deviceType>"
        "<serviceList>" +
        service_xml("urn:dslforum-org:service:WANDSLInterfaceConfig:1", "upnp/control/wandslifconfig1") +
        service_xml("urn:dslforum-org:service:WANCommonInterfaceConfig:1", "http://127.0.0.2:49000/steal") +
        service_xml("urn:dslforum-org:service:WANEthernetInterfaceConfig:1", "") + "</serviceList></device>"
        "<device><serviceList>" + service_xml("urn:x:service:NoType:1", "/x") + "</serviceList></device>"
        "</deviceList></device></root>";
    velkond::upnp_device d(gateway, "uuid:tr", "urn:dslforum-org:device:InternetGatewayDevice:1", gw.location(),
                           gateway_route());
    // The load is called directly on a device that is not in the registry, so it has finished when
    // the checks below read the result.
    d.load_description();
    const std::string base = "http://127.0.0.1:" + std::to_string(gw.server.port());
    // The whole map is compared, so a service that should have been dropped fails the test too.
    // The DSL control URL was given without a leading slash, and one is put between it and the
    // base.
    const std::map<std::string, std::string> expected = {
        {"urn:dslforum-org:device:InternetGatewayDevice:1|urn:dslforum-org:service:DeviceInfo:1",
         base + "/upnp/control/deviceinfo"},
        {tr_dsl_if, base + "/upnp/control/wandslifconfig1"},
    };
    EXPECT_EQ(d.services, expected);
    // Manufacturer, model name and model number joined by bars. This description has no model
    // number, so the text ends in a bar.
    EXPECT_EQ(d.model(), "Maker|Box 7|");
    const std::string t = lines();
    EXPECT_NE(t.find("device xml loaded from " + gw.location() + "\n"), std::string::npos) << t;
    EXPECT_NE(t.find("control URL http://127.0.0.2:49000/steal refused"), std::string::npos) << t;

    // A URLBase with a slash and control URLs with one: one slash is dropped;
    // a UPnP description without namespace is read through the empty prefix.
    gw.description = "<root><URLBase>" + base + "/</URLBase><device><deviceType>t</deviceType><serviceList>" +
                     service_xml("s", "/c") + "</serviceList></device></root>";
    velkond::upnp_device plain(gateway, "uuid:p", "upnp:rootdevice", gw.location(), gateway_route());
    plain.load_description();
    // The base ends in a slash and the control URL begins with one; joined as they are they would
    // give "//c". The key uses the bare types "t" and "s", which need not be URNs.
    EXPECT_EQ(plain.services, (std::map<std::string, std::string>{{"t|s", base + "/c"}}));
    // Missing parts leave their places empty but the bars stay, so the text splits into three in
    // every case.
    EXPECT_EQ(plain.model(), "||");

    // A description that cannot be had is traced with its status.
    velkond::upnp_device missing(gateway, "uuid:m", "x", base + "/none", gateway_route());
    // The server ignores the path, so /none alone would still deliver the last description.
    // Clearing it makes the answer a status 200 with an empty body, which is what this load fails
    // on.
    gw.description.clear();
    missing.load_description();
    EXPECT_NE(lines().find("xml loading error"), std::string::npos);
}

// Drives query_device step by step on devices whose services are filled in by hand, without a
// description. query_state is -1 once nothing is left to ask; the return value tells whether the
// step just made succeeded.
TEST_F(upnp_fixture, line_queries_read_rates_faults_and_counters)
{
    gateway_server gw;
    const std::string base = "http://127.0.0.1:" + std::to_string(gw.server.port());
    gw.answers["GetInfo"] = soap_answer("urn:dslforum-org:service:WANDSLInterfaceConfig:1", "GetInfo",
                                        {{"NewStatus", "Up"}, {"NewUpstreamCurrRate", "1000"},
                                         {"NewDownstreamCurrRate", "10000"}, {"NewUpstreamMaxRate", "1200"},
                                         {"NewDownstreamMaxRate", "99999999999999999999999"},
                                         {"NewModulationType", "VDSL"}});
    velkond::upnp_device vdsl(gateway, "uuid:v", "x", gw.location(), gateway_route());
    vdsl.services[tr_dsl_if] = base + "/c/dsl";
    // One step is enough here: the DSL answer gives medium and rates, and the query is over at
    // once. The gateway reports kbit/s and the device keeps bit/s, so 1000 becomes 1000000 and
    // 1200 becomes 1200000.
    EXPECT_TRUE(vdsl.query_device());
    EXPECT_EQ(vdsl.medium, 12u);
    EXPECT_EQ(vdsl.up_current, 1000000u);
    EXPECT_EQ(vdsl.down_current, 10000000u);
    EXPECT_EQ(vdsl.up_max, 1200000u);
    EXPECT_EQ(vdsl.down_max, 0u);   // far beyond any line: not taken
    EXPECT_EQ(vdsl.query_state, -1);
    EXPECT_TRUE(vdsl.tr064);
    // Checked before the next device runs, because that one does trace the line and the trace is
    // never cleared.
    EXPECT_EQ(lines().find("query finished"), std::string::npos);   // ended by the handler

    // A fault: its code kept, the step counted as failed, no handler.
    gw.answers["GetCommonLinkProperties"] = soap_fault("401", "Invalid Action");
    velkond::upnp_device igd(gateway, "uuid:i", "x", gw.location(), gateway_route());
    igd.services[igd_common] = base + "/c/common";
    const std::u16string before = velkond::upnp_report_params();
    EXPECT_FALSE(igd.query_device());
    // Fault details are stored in the same map as normal answer arguments, under names with a
    // leading underscore.
    EXPECT_EQ(igd.answer["_upnp_error_code"], "401");
    EXPECT_EQ(igd.answer["_upnp_error_desc"], "Invalid Action");
    EXPECT_FALSE(igd.connected);
    EXPECT_NE(lines().find("   error code 401, desc: Invalid Action\n"), std::string::npos);
    // The entries after it have no service: the next step skips them all and finishes.
    EXPECT_NE(igd.query_state, -1);
    // This step finds nothing to ask, so it returns false as the failed one did. Only query_state
    // tells the end of the query from a failure.
    EXPECT_FALSE(igd.query_device());
    EXPECT_EQ(igd.query_state, -1);
    EXPECT_NE(lines().find("upnp device 127.0.0.1 query finished\n"), std::string::npos);

    // Cable with an interface's own rates: ignored, medium 4, the query goes on.
    gw.answers["GetCommonLinkProperties"] = soap_answer(
        "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "GetCommonLinkProperties",
        {{"NewWANAccessType", "Cable"}, {"NewPhysicalLinkStatus", "Up"}, {"NewLayer1DownstreamMaxBitRate", "100000000"},
         {"NewLayer1UpstreamMaxBitRate", "100000000"}});
    velkond::upnp_device cable(gateway, "uuid:c", "x", gw.location(), gateway_route());
    cable.services[igd_common] = base + "/c/common";
    // A second service gives the query something left to ask after the cable answer, so the state
    // must not be -1 below.
    cable.services["urn:schemas-upnp-org:device:WANConnectionDevice:1|urn:schemas-upnp-org:service:WANPPPConnection:1"] =
        base + "/c/ppp";
    EXPECT_TRUE(cable.query_device());
    EXPECT_EQ(cable.medium, 4u);
    // The answer offered 100000000 bit/s in both directions. It is dropped, so the rate stays 0,
    // while the medium from the same answer is kept.
    EXPECT_EQ(cable.down_max, 0u);
    EXPECT_NE(cable.query_state, -1);
    EXPECT_NE(lines().find("Rate ignored\n"), std::string::npos);

    // Byte counters: whole numbers only; a missing service counts as six failures.
    gw.answers["GetTotalBytesSent"] = soap_answer("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                                                  "GetTotalBytesSent", {{"NewTotalBytesSent", "123456789012"}});
    gw.answers["GetTotalBytesReceived"] = soap_answer("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                                                      "GetTotalBytesReceived", {{"NewTotalBytesReceived", "-7"}});
    // Starts above zero to show that a good read also lowers the count. It ends at 1 and not at 4,
    // as if the good sent counter set it to 0 and the refused "-7" then added one.
    int32_t failures = 3;
    bool read = false;
    cable.read_byte_counters(igd_common, failures, read);
    EXPECT_TRUE(read);
    // The value needs more than 32 bits, so a narrower type anywhere on the way would show here.
    EXPECT_EQ(cable.bytes_sent, 123456789012u);
    EXPECT_EQ(cable.bytes_received, 0u);
    EXPECT_EQ(failures, 1);
    cable.read_byte_counters("urn:none|urn:none", failures, read);
    // From 1 to 6, not to 7: a missing service sets the count instead of adding to it.
    EXPECT_EQ(failures, 6);
}

// Text that is no plain number and a number over the limit both give 0, the same as a real "0", so
// callers cannot tell them apart. The limit itself is allowed: 100 of 100 passes, 101 does not.
// "1e3" is refused for its form, as 1000 would fit its limit, and 18446744073709551616 is one more
// than a uint64_t can hold.
TEST(upnp_numbers, answers_are_range_checked)
{
    struct row {
        std::string text;
        uint64_t max, value;
    };
    const row rows[] = {{"", 100, 0},           {"12", 100, 12},          {" 12 ", 100, 12},
                        {"-5", 100, 0},         {"1e3", 100000, 0},        {"101", 100, 0},
                        {"100", 100, 100},      {"18446744073709551616", UINT64_MAX / 10, 0},
                        {"abc", 100, 0},        {"0", 100, 0}};
    for (const row& r : rows) EXPECT_EQ(velkond::answer_number(r.text, r.max), r.value) << r.text;
}

// Which URLs count as the device's own: a literal must read as the device's
// address both here and to the resolver the HTTP client connects through.
TEST(upnp_device_urls, only_the_device_address_passes)
{
    const cl::dual_ip_adr device = cl::dual_ip_adr::from(cl::ip_adr{{192, 0, 2, 10}});
    velkond::upnp_route route;
    route.local = route.router = device;
    // Both devices have the same address and differ only in the host of their description URL. The
    // named one also accepts its own host name; the literal one has no name to accept.
    const velkond::upnp_device named(device, "uuid:n", "upnp:rootdevice", "http://box.lan:49000/d.xml", route);
    const velkond::upnp_device literal(device, "uuid:l", "upnp:rootdevice", "http://192.0.2.10:49000/d.xml", route);
    // Scheme and host name are compared without regard to case, and the port takes no part: an
    // https URL without one passes for a device described on 49000. Any other name is refused, as
    // is an empty host.
    const struct {
        const char* url;
        bool on_named, on_literal;
    } rows[] = {
        {"http://192.0.2.10:49000/c", true, true},
        {"HTTPS://192.0.2.10/c", true, true},
        {"ftp://192.0.2.10/c", false, false},
        {"http://192.0.2.11/c", false, false},
        // The resolver reads "010" as octal 8: another host.
        {"http://192.0.2.010/c", false, false},
        {"http://192.00.2.10/c", false, false},
        {"http://box.lan:49000/c", true, false},
        {"http://BOX.lan/c", true, false},
        {"http://other.lan/c", false, false},
        {"http:///c", false, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(named.url_on_device(r.url), r.on_named) << r.url;
        EXPECT_EQ(literal.url_on_device(r.url), r.on_literal) << r.url;
    }
}

// The 45-byte router information and the 24-byte counters, as the driver gets them.
TEST_F(upnp_fixture, router_records_reach_the_driver)
{
    // The callback and the test body both use the map, so each access takes this lock.
    std::mutex lock;
    std::map<uint32_t, std::vector<uint8_t>> seen;
    drvcall_test::fake_control_device dev;
    dev.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u""); };
    dev.on_request = [&](uint32_t code, std::span<const uint8_t> in) {
        std::lock_guard<std::mutex> g(lock);
        // Keeps only the latest request for each control code, so the checks see the last record
        // sent.
        seen[code].assign(in.begin(), in.end());
        return drvcall_test::answer{};
    };
    ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    // Registers a device and hands back a bare pointer to it. The registry owns the object, so the
    // pointer is good only until the device is pruned or discovery stops. at() throws if the
    // registration was refused, which ends the test here.
    const auto add = [](const std::string& usn, const cl::dual_ip_adr& at) {
        velkond::register_upnp_device(usn, "upnp:rootdevice", "http://127.0.0.1:1/d.xml", at, gateway_route());
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        return r.devices.at(usn).get();
    };
    velkond::upnp_device* tr = add("uuid:1-tr064", gateway);
    velkond::upnp_device* igd = add("uuid:2-igd", gateway);
    velkond::upnp_device* elsewhere = add("uuid:3-far", other_host);
    tr->set_model("Maker|Box|1");
    // Three views of the line: two devices at the router's address that complete each other and
    // one at another address. Rates on the devices are in bit/s, while the record carries bytes
    // per second.
    tr->connected = igd->connected = elsewhere->connected = true;
    tr->medium = 2;   // PPPoA without a current upstream rate: the cell rate stands in
    tr->atm_cell_rate = 1000;
    tr->down_current = 16000000;
    tr->down_max = 20000000;
    igd->down_max = 18000000;
    igd->up_max = 1500000;
    elsewhere->down_current = 64000;   // neither router nor hop: takes no part
    velkond::routing_info().inform_driver();
    std::vector<uint8_t> info;
    {
        std::lock_guard<std::mutex> g(lock);
        info = seen[0x80002024];
    }
    // 4 bytes size, 4 interface index, four rates of 8, 4 medium and 1 last byte make 45, with no
    // padding. The fields are therefore copied out by offset and not read through a struct.
    ASSERT_EQ(info.size(), 45u);
    uint32_t size, index, medium;
    uint64_t up_cur, down_cur, up_max, down_max;
    std::memcpy(&size, &info[0], 4);
    std::memcpy(&index, &info[4], 4);
    std::memcpy(&up_cur, &info[8], 8);
    std::memcpy(&down_cur, &info[16], 8);
    std::memcpy(&up_max, &info[24], 8);
    std::memcpy(&down_max, &info[32], 8);
    std::memcpy(&medium, &info[40], 4);
    EXPECT_EQ(size, 45u);
    EXPECT_EQ(index, 7u);
    // 384 bits are the 48 payload bytes of a 53-byte ATM cell; the header does not count towards
    // the rate.
    EXPECT_EQ(up_cur, 48000u);   // 1000 cells/s × 384 bit / 8
    EXPECT_EQ(down_cur, 2000000u);
    // Only the second device knows a maximum upstream rate: 1500000 / 8 = 187500. A value missing
    // on one device is filled from the other.
    EXPECT_EQ(up_max, 187500u);
    // 18000000 from one device against 20000000 from the other; 18000000 / 8 = 2250000.
    EXPECT_EQ(down_max, 2250000u);   // the smaller of the two views
    EXPECT_EQ(medium, 2u);
    EXPECT_EQ(info[44], 1);
    EXPECT_EQ(velkond::current_router_text(), "Maker|Box|1");
    EXPECT_NE(lines().find("upnp inform driver: 7 1 2 48000 2000000 187500 2250000 for\n   device: Maker|Box|1 at "
                           "127.0.0.1\n"),
              std::string::npos)
        << lines();

    // Counters: only the device whose data went to the driver reports them.
    EXPECT_TRUE(velkond::routing_info().wants_router_stats(*tr));
    EXPECT_FALSE(velkond::routing_info().wants_router_stats(*igd));
    // Chosen above 32 bits: 5000000000 is 0x12A05F200, so the fifth byte of the field must be 1 in
    // the record.
    tr->bytes_received = 5000000000ull;
    tr->bytes_sent = 7;
    velkond::routing_info().send_router_stats(*tr);
    std::vector<uint8_t> stats;
    {
        std::lock_guard<std::mutex> g(lock);
        stats = seen[0x80002028];
    }
    // Size 24, interface index 7, then bytes received at offset 8 and bytes sent at 16, each
    // little-endian. Swapping the two counters would change the record.
    const std::vector<uint8_t> expected = {24, 0, 0, 0, 7, 0, 0, 0, 0x00, 0xf2, 0x05, 0x2a, 1, 0, 0, 0,
                                           7,  0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(stats, expected);
}

// First which devices count as the current gateway while hops are unknown and then known, then
// which devices outlive a change of route.
TEST_F(upnp_fixture, hops_and_route_changes)
{
    velkond::global_routing_info_t& info = velkond::routing_info();
    const auto add = [](const std::string& usn, const cl::dual_ip_adr& at, const velkond::upnp_route& route) {
        velkond::register_upnp_device(usn, "upnp:rootdevice", "http://127.0.0.1:1/d.xml", at, route);
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        return r.devices.at(usn).get();
    };
    const cl::dual_ip_adr third_hop = cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 3}});
    const velkond::upnp_device* hop = add("uuid:hop", third_hop, gateway_route());
    const velkond::upnp_device* stranger = add("uuid:stranger", other_host, gateway_route());
    // With true a device must be found among the router and known hops; with false it also passes
    // while no hop is known. Once hops are known, both forms give the same verdict, as the four
    // checks below show.
    EXPECT_FALSE(info.is_current_gateway(*hop, true));
    EXPECT_TRUE(info.is_current_gateway(*stranger, false));   // no hop of its family known yet
    {
        // Fills in by hand what the hop query would bring. The list is shared state, so it is
        // written under its lock.
        std::lock_guard<std::mutex> g(info.lock);
        info.hop_addresses = {cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 1}}),
                              cl::dual_ip_adr::from(cl::ip_adr{{10, 0, 0, 2}}), third_hop};
    }
    EXPECT_TRUE(info.is_current_gateway(*hop, true));
    EXPECT_TRUE(info.is_current_gateway(*hop, false));
    EXPECT_FALSE(info.is_current_gateway(*stranger, true));
    EXPECT_FALSE(info.is_current_gateway(*stranger, false));

    // A new IPv4 route removes the IPv4 devices of the old one and keeps the IPv6 ones.
    velkond::upnp_route v6;
    v6.local = cl::dual_ip_adr::from(cl::ipv6_adr{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x10}});
    v6.router = cl::dual_ip_adr::from(cl::ipv6_adr{{0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}});
    add("uuid:v6", v6.router, v6);
    velkond::upnp_route changed = gateway_route();
    // Only the router's MAC address differs. That alone makes it another route, since a different
    // router may use the same IP address.
    changed.router_mac = cl::eth_adr{{2, 0, 0, 0, 0, 2}};
    velkond::prune_upnp_devices(changed);
    // Both IPv4 devices are gone, so hop and stranger point to destroyed objects from here on and
    // must not be used.
    EXPECT_EQ(registered(), 1u);
    velkond::upnp_registry& r = velkond::upnp_devices();
    // Taken only after registered() has returned, as that function locks the same mutex.
    std::lock_guard<std::mutex> g(r.lock);
    EXPECT_EQ(r.devices.count("uuid:v6"), 1u);
}

TEST_F(upnp_fixture, router_stats_setting_is_read_every_21_checks)
{
    // Under the test root, this is the directory that the C:\ProgramData path given to the ini
    // below stands for.
    const std::filesystem::path dir = root.path() / "c/ProgramData/Tumo/korvalune";
    std::filesystem::create_directories(dir);
    cl::cached_ini& ini = velkond::globals().global_ini;
    ini.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", true);
    velkond::register_upnp_device("uuid:s", "upnp:rootdevice", "http://127.0.0.1:1/d.xml", gateway, gateway_route());
    velkond::upnp_device* d;
    {
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        d = r.devices.at("uuid:s").get();
    }
    {
        velkond::global_routing_info_t& info = velkond::routing_info();
        std::lock_guard<std::mutex> g(info.lock);
        // Marks the device as the one whose data went to the driver, which inform_driver otherwise
        // does. Without it the device would be refused whatever the setting says.
        info.router_usn = "uuid:s";
    }
    // Returns the number of the first call that gives the wanted answer, or 0 if 21 calls do not.
    // The setting is looked up only now and then, so a change may show on any of these calls, and
    // the checks ask only for at least 1.
    const auto calls_until = [&](bool wanted) {
        for (int i = 1; i <= 21; ++i)
            if (velkond::routing_info().wants_router_stats(*d) == wanted) return i;
        return 0;
    };
    ini.put_string(u"param", u"router_stats", u"0", false);
    const int off = calls_until(false);
    EXPECT_GE(off, 1);
    // With the key gone the answer turns to true again: statistics are on unless the setting turns
    // them off.
    ini.delete_key(u"param", u"router_stats");
    EXPECT_GE(calls_until(true), 1);
    // The ini belongs to the service's globals, which outlive this test and its root directory, so
    // its file is closed here.
    ini.close();
}

TEST_F(upnp_fixture, usage_figures_count_gateway_devices)
{
    // With no device registered the text ends after the count, without the igdc part.
    EXPECT_EQ(velkond::upnp_usage_figures(), u"&upnp_igd=0");
    velkond::register_upnp_device("uuid:g", "upnp:rootdevice", "http://127.0.0.1:1/d.xml", gateway, gateway_route());
    {
        velkond::upnp_registry& r = velkond::upnp_devices();
        std::lock_guard<std::mutex> g(r.lock);
        r.devices.at("uuid:g")->set_model("urn:schemas-upnp-org:device:InternetGatewayDevice:1|x|");
    }
    const std::u16string f = velkond::upnp_usage_figures();
    // rfind with position 0 only tests how the text begins, so what follows "igdc=" is left open.
    EXPECT_EQ(f.rfind(u"&upnp_igd=1&igdc=", 0), 0u);
}

}  // namespace
