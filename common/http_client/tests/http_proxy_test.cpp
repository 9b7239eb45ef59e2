// http_proxy_test.cpp: the second attempt of the HTTP client through the
// user's proxy settings: a named proxy, a configuration script, a script
// that cannot be fetched, and WPAD when nothing is set.
#include <gtest/gtest.h>

#include "common/http_client/http_request.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/text/utf8.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace {

using http_test::plain_server;
using http_test::received_request;
using http_test::response;

// The user's proxy settings as the registry keeps them.
void store_settings(uint32_t proxy_enable, const std::u16string& server, const std::u16string& script)
{
    win::hkey key = nullptr;
    // ASSERT_EQ in a helper returns from the helper alone: a failed create is reported, the values
    // stay unwritten, and the calling test still runs on.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_current_user,
                                       u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                                       nullptr, 0, win::key_all_access, nullptr, &key, nullptr),
              0);
    // ProxyEnable is written even when it is 0, as a four-byte number.
    win::reg_set_value_ex_w(key, u"ProxyEnable", 0, win::reg_dword, reinterpret_cast<const uint8_t*>(&proxy_enable),
                            4);
    // An empty text leaves the value absent instead of storing an empty string, so the client's
    // log shows "(null)" for it. The size is in bytes and includes the closing zero: 14 characters
    // give (14 + 1) * 2 = 30.
    auto put = [key](const char16_t* name, const std::u16string& v) {
        if (!v.empty())
            win::reg_set_value_ex_w(key, name, 0, win::reg_sz, reinterpret_cast<const uint8_t*>(v.c_str()),
                                    uint32_t((v.size() + 1) * 2));
    };
    put(u"ProxyServer", server);
    put(u"AutoConfigURL", script);
    win::reg_close_key(key);
}

// The target's port refuses connections, so the first, direct attempt fails and a 200 can only
// have come through the proxy. Members are built in the order written: the machine root is there
// before the servers start and outlives them.
struct proxy_fixture : ::testing::Test {
    machine::test_root root;
    http_test::refused_port refused;
    // Stands in for a proxy: answers the absolute-form request it gets.
    plain_server proxy{[](const received_request& r) { return response(200, "OK", {}, "via proxy " + r.target); }};
    std::u16string target()
    {
        return cl::from_utf8("http://127.0.0.1:" + std::to_string(refused.port()) + "/x");
    }
    // Host and port without a scheme, the form that fits both the ProxyServer setting and a
    // script's PROXY answer.
    std::u16string proxy_text() { return cl::from_utf8("127.0.0.1:" + std::to_string(proxy.port())); }
};

// With both a proxy and a script set, the named proxy wins. The echoed absolute URL in the body
// shows that the request went through it.
TEST_F(proxy_fixture, named_proxy_carries_the_second_attempt)
{
    // The body is empty because this server is there only to show that nobody asks it.
    plain_server script([](const received_request&) { return response(200, "OK", {}, ""); });
    store_settings(1, proxy_text(), script.url("/proxy.pac"));
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), 200);
    // The failure of the first attempt stays in the log alone; a second attempt that succeeds
    // leaves no error code.
    EXPECT_EQ(req.error_code, 0u);
    EXPECT_EQ(req.response, "via proxy " + cl::to_utf8(target()));
    const std::string log = cl::to_utf8(req.log);
    // ProxyBypass shows as "(null)" because store_settings writes no such value.
    EXPECT_NE(log.find("IE proxy config: AutoDetect = 0, AutoConfigUrl = \"" + cl::to_utf8(script.url("/proxy.pac")) +
                       "\", Proxy = \"" + cl::to_utf8(proxy_text()) + "\", ProxyBypass = \"(null)\".\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("http request (no proxy) error 12029"), std::string::npos);
    EXPECT_TRUE(script.requests().empty());   // the script is not consulted
}

// ProxyEnable is 0 and no server is named, so the script is the one way to the proxy.
TEST_F(proxy_fixture, script_answer_names_the_proxy)
{
    // The script returns a constant list of two entries. The log line expected below shows just
    // the host and port of the first, without PROXY or DIRECT.
    const std::string pac = "function FindProxyForURL(url, host)\n{\n  return \"PROXY " +
                            cl::to_utf8(proxy_text()) + "; DIRECT\";\n}\n";
    plain_server script([pac](const received_request&) { return response(200, "OK", {}, pac); });
    store_settings(0, u"", script.url("/proxy.pac"));
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), 200);
    const std::string log = cl::to_utf8(req.log);
    EXPECT_NE(log.find("Requesting proxy configuration from \"" + cl::to_utf8(script.url("/proxy.pac")) + "\".\n"),
              std::string::npos)
        << log;
    // The bypass list of a script's answer is an empty text here, unlike the "(null)" of a setting
    // that is absent.
    EXPECT_NE(log.find("Proxy configuration retrieved: AccessType = Internet accessed using a proxy, Proxy = \"" +
                       cl::to_utf8(proxy_text()) + "\", ProxyBypass = \"\".\n"),
              std::string::npos)
        << log;
    // The script comes from its own server and the direct attempt goes to the refused port, so the
    // proxy sees the second attempt alone.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

// DIRECT sends the second attempt to the same refused port, so it ends with the same 12029 as the
// first.
TEST_F(proxy_fixture, direct_script_answer_goes_without_proxy)
{
    plain_server script([](const received_request&) {
        return response(200, "OK", {}, "function FindProxyForURL(u, h) { return 'DIRECT'; }");
    });
    store_settings(0, u"", script.url("/p.pac"));
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), -1);
    EXPECT_NE(cl::to_utf8(req.log).find("AccessType = Internet accessed through a direct connection, Proxy = \"\""),
              std::string::npos);
    EXPECT_EQ(req.error_code, 12029u);
}

// The script's own port refuses too. The error code is that of the second attempt, 12167, and no
// longer the 12029 of the first.
TEST_F(proxy_fixture, script_that_cannot_be_fetched_fails_with_12167)
{
    http_test::refused_port no_script;
    store_settings(0, u"", cl::from_utf8("http://127.0.0.1:" + std::to_string(no_script.port()) + "/p.pac"));
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), -1);
    EXPECT_EQ(req.error_code, 12167u);
    const std::string log = cl::to_utf8(req.log);
    EXPECT_EQ(log.find("Proxy configuration retrieved"), std::string::npos);
    EXPECT_NE(log.find("http request (with proxy) error 12167, The PAC file cannot be downloaded."),
              std::string::npos)
        << log;
    EXPECT_TRUE(proxy.requests().empty());
}

// The script is fetched, but its answer is a call and not a literal text, so no proxy can be read
// from it. This gives 12166, apart from the 12167 of a failed fetch.
TEST_F(proxy_fixture, script_without_a_constant_answer_is_a_bad_script)
{
    plain_server script([](const received_request&) {
        return response(200, "OK", {}, "function FindProxyForURL(u, h) { return pick(h); }");
    });
    store_settings(0, u"", script.url("/p.pac"));
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), -1);
    EXPECT_EQ(req.error_code, 12166u);
}

// With neither a proxy nor a script the second attempt turns to WPAD, although the log reports
// AutoDetect = 0. The discovery finds nothing and its 12180 replaces the 12029 of the first
// attempt.
TEST_F(proxy_fixture, nothing_set_tries_wpad_even_with_auto_detect_off)
{
    store_settings(0, u"", u"");
    cl::http_request req;
    EXPECT_EQ(req.execute(target()), -1);
    const std::string log = cl::to_utf8(req.log);
    EXPECT_NE(log.find("IE proxy config: AutoDetect = 0, AutoConfigUrl = \"(null)\", Proxy = \"(null)\", "
                       "ProxyBypass = \"(null)\".\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Using Web Proxy Auto-Discovery (WPAD) protocol"), std::string::npos);
    EXPECT_EQ(req.error_code, 12180u);
}

}  // namespace
