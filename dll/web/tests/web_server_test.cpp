// web_server_test.cpp: the web status server through HTTP: its port, the
// paths the dispatcher answers, the password and authentication of remote
// requests, the cache headers, refused cross-site changes and the stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dll/web/tests/web_fixture.h"
#include "dll/web/web_server.h"

using namespace web_test;

namespace {

drvcall_test::answer echo(std::u16string_view command)
{
    return drvcall_test::text_answer(u"got " + std::u16string(command));
}

// A remote client: a loopback source address other than 127.0.0.1.
request remote(const std::string& user_password = "")
{
    request r;
    r.source = "127.0.0.2";
    r.user_password = user_password;
    return r;
}

bool port_free(uint16_t port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
}

class web_server : public web_fixture {};

}  // namespace

TEST_F(web_server, without_server_port_it_serves_1487_and_only_exact_paths)
{
    if (!port_free(1487)) GTEST_SKIP() << "port 1487 is taken on this machine";
    driver().on_text = echo;
    start_server("", false);
    if (web::state() != web::server_state::serving && !port_free(1487))
        GTEST_SKIP() << "port 1487 was taken while the server started (a service of another test)";
    ASSERT_EQ(web::state(), web::server_state::serving);
    EXPECT_EQ(web::server_port(), 1487);
    struct row { std::string path; long status; std::string body; };
    const row rows[] = {
        {"/kez?x", 200, "got x"},
        {"/KEZ?x", 404, "Not Found"},
        {"/kez/?x", 404, "Not Found"},
        {"/Stats/ping?dest=1.2.3.4", 404, "Not Found"},
        {"/stats/pingx", 404, "Not Found"},
        {"/nothing", 404, "Not Found"},
    };
    for (const row& r : rows) {
        const reply got = get(r.path);
        EXPECT_EQ(got.status, r.status) << r.path;
        EXPECT_EQ(got.body, r.body) << r.path;
    }
}

TEST_F(web_server, a_bang_password_is_stored_protected_and_checked_for_remote_requests)
{
    driver().on_text = echo;
    start_server("server_password=!abc\n");
    const reply none = get("/kez?ver", remote());
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "You need authentication for this request");
    EXPECT_EQ(get("/kez?ver", remote("u:wrong")).status, 401);
    const reply ok = get("/kez?ver", remote("u:abc"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "got ver");
    const std::string ini = read_file("global.ini");
    EXPECT_TRUE(std::regex_search(ini, std::regex("server_password=[0-9a-f]{20,}\\r?\\n"))) << ini;
    EXPECT_EQ(ini.find("!abc"), std::string::npos);
    // Local requests need no credentials.
    EXPECT_EQ(get("/kez?ver").status, 200);

    // After a restart the stored form gives the same password.
    stop_web_server();
    started = false;
    init_skins();
    started = true;
    ASSERT_EQ(web::wait_started(60000), web::server_state::serving);
    EXPECT_EQ(get("/kez?ver", remote("u:abc")).status, 200);
    EXPECT_EQ(get("/kez?ver", remote()).status, 401);
}

TEST_F(web_server, a_plain_password_without_bang_lets_no_remote_request_in)
{
    driver().on_text = echo;
    start_server("server_password=abc\n");
    EXPECT_EQ(get("/kez?ver", remote("u:abc")).status, 401);
    EXPECT_EQ(get("/kez?ver").status, 200);
}

TEST_F(web_server, answered_requests_carry_no_cache_headers_and_static_pages_an_expiry)
{
    driver().on_text = echo;
    start_server();
    std::filesystem::create_directories(data_dir() / "pub");
    write_file("pub/page.htm", "<p>page</p>");
    const reply answered = get("/kez?ver");
    EXPECT_EQ(answered.header("Pragma"), "no-cache");
    EXPECT_EQ(answered.header("Expires"), "");
    const reply page = get("/page.htm");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, "<p>page</p>");
    EXPECT_NE(page.header("Expires"), "");
}

TEST_F(web_server, changes_from_a_page_of_another_site_are_refused)
{
    auto& drv = driver();
    drv.on_text = echo;
    start_server();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    struct row { std::string path, header; long status; };
    const row rows[] = {
        {"/kez?ver", "Origin: http://evil.example", 403},
        {"/kez?ver", "Origin: null", 403},
        {"/kez?ver", "Referer: http://evil.example/page.htm", 403},
        {"/kez?ver", "Origin: http://127.0.0.1:1", 403},
        {"/ini?f=g&cmd=set&s=All&k=x&v=1", "Origin: http://evil.example", 403},
        {"/ini?f=g&cmd=flush", "Referer: http://evil.example/", 403},
        {"/util?f=param&k=x&v=2", "Origin: http://evil.example", 403},
        {"/util?f=set_budget&d=1", "Origin: http://evil.example", 403},
        {"/util?f=ip_blocker&d=1", "Origin: http://evil.example", 403},
        // A ping starts a trace to the address it names; the bandwidth
        // graph rewrites global.ini.
        {"/stats/ping?dest=192.0.2.1&reset=1", "Origin: http://evil.example", 403},
        {"/stats/ping?dest=192.0.2.1", "Sec-Fetch-Site: cross-site", 403},
        {"/util?f=bgraph", "Referer: http://evil.example/", 403},
        {"/util?f=bgraph", "Sec-Fetch-Site: cross-site", 403},
        // A page that keeps Origin and Referer back is still named by the
        // browser's fetch metadata.
        {"/kez?ver", "Sec-Fetch-Site: cross-site", 403},
        {"/ini?f=g&cmd=set&s=All&k=x&v=1", "sec-fetch-site: same-site", 403},
        // Reads stay open to every page; the browser keeps their answers
        // from other sites.
        {"/ini?f=g&cmd=get&s=All&k=x", "Origin: http://evil.example", 200},
        {"/util?f=param&k=x", "Origin: http://evil.example", 200},
        // The server's own pages.
        {"/kez?ver", "Origin: " + self, 200},
        {"/kez?ver", "Referer: " + self + "/korvalune/console.htm", 200},
        {"/ini?f=g&cmd=set&s=All&k=y&v=3", "Origin: " + self, 200},
        {"/kez?ver", "Sec-Fetch-Site: same-origin", 200},
        {"/kez?ver", "Sec-Fetch-Site: none", 200},
        {"/stats/ping?dest=no-address", "Sec-Fetch-Site: same-origin", 200},
        {"/util?f=bgraph", "Sec-Fetch-Site: same-origin", 200},
    };
    for (const row& r : rows) {
        request req;
        req.headers = {r.header};
        const reply got = get(r.path, req);
        EXPECT_EQ(got.status, r.status) << r.path << " " << r.header;
        if (r.status == 403) EXPECT_EQ(got.body, "Forbidden");
    }
    // Refused requests changed nothing: only the allowed commands reached the
    // driver (the graph's own page asks for the usage logs once), and only y
    // was set.
    const auto sent = drv.commands();
    EXPECT_EQ(sent, (std::vector<std::u16string>{u"ver", u"ver", u"ver", u"ver", u"@flush_usage_logs"}));
    EXPECT_EQ(get("/util?f=param&k=x").body, "");
    EXPECT_EQ(get("/util?f=param&k=y").body, "3");
    EXPECT_EQ(get("/util?f=ip_blocker").body, "");
}

// DNS rebinding: a name of the attacker's that now points at the machine
// makes the attacker's page one origin with the server; requests whose Host
// does not name this server get no answer of it, static pages included.
TEST_F(web_server, only_host_names_of_this_server_are_answered)
{
    auto& drv = driver();
    drv.on_text = echo;
    start_server();
    std::filesystem::create_directories(data_dir() / "pub");
    write_file("pub/page.htm", "<p>page</p>");
    char name[256] = {};
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    std::string machine(name, std::min(std::strcspn(name, "."), std::size_t(15)));
    const std::string p = std::to_string(port);
    struct row { std::string host; long status; };
    const row rows[] = {
        {"evil.example", 400},
        {"evil.example:" + p, 400},
        {"EVIL.example.:" + p, 400},
        {machine + ".evil.example", 400},
        {"localhost.evil.example", 400},
        {"127.0.0.1.evil.example", 400},
        {"192.0.2.77:" + p, 400},   // an address the machine does not have
        {"127.0.0.1:x", 400},
        {"[::1]x", 400},
        {":" + p, 400},
        {"localhost:" + p, 200},
        {"LocalHost.", 200},
        {"127.0.0.1:" + p, 200},
        {"127.0.0.5", 200},
        {"[::1]:" + p, 200},
        {machine, 200},
        {machine + ":" + p, 200},
    };
    for (const row& r : rows) {
        request req;
        req.headers = {"Host: " + r.host, "Origin: http://" + r.host};
        const reply got = get("/kez?ver", req);
        EXPECT_EQ(got.status, r.status) << r.host;
        if (r.status == 400) {
            EXPECT_EQ(got.body, "Bad Request") << r.host;
            EXPECT_EQ(got.header("Pragma"), "no-cache") << r.host;
            EXPECT_EQ(get("/page.htm", req).status, 400) << r.host;
        }
    }
    // A client that sends no Host (not a browser) is answered.
    request none;
    none.headers = {"Host:"};
    EXPECT_EQ(get("/kez?ver", none).status, 200);
    std::size_t answered = 0;
    for (const row& r : rows) answered += r.status == 200;
    EXPECT_EQ(drv.commands().size(), answered + 1);
}

// A browser's request that changes state must show that a page of this
// server made it; programs (curl here) need not, and reads need not.
TEST_F(web_server, a_browsers_changes_need_the_proof_of_an_own_page)
{
    auto& drv = driver();
    drv.on_text = echo;
    start_server();
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    const std::string browser = "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 Safari/537.36";
    struct row { std::string path; std::vector<std::string> headers; long status; };
    const row rows[] = {
        // What a page of another site makes a browser send by an address for
        // which the browser sends no fetch metadata, with no referrer.
        {"/kez?fwlog+0", {browser}, 403},
        {"/ini?f=g&cmd=set&s=All&k=x&v=1", {browser, "Upgrade-Insecure-Requests: 1"}, 403},
        {"/util?f=ip_blocker&d=1", {"Sec-Fetch-Mode: no-cors"}, 403},
        {"/util?f=param&k=x&v=1", {"Sec-Fetch-Dest: image"}, 403},
        {"/skins/x.ini?keydown=1", {browser}, 403},
        {"/kez?fwlog+0", {browser, "Referer: https://127.0.0.1:" + std::to_string(port) + "/"}, 403},
        // A preflight asking for the own-page header is refused too, and the
        // server names no origin that it would allow.
        {"/kez?fwlog+0", {browser, "Origin: http://evil.example", "Access-Control-Request-Method: GET",
                          "Access-Control-Request-Headers: x-korvalune-request"}, 403},
        // The server's own pages.
        {"/kez?ver", {browser, "X-Korvalune-Request: 1"}, 200},
        {"/ini?f=g&cmd=set&s=All&k=y&v=3", {browser, "x-korvalune-request: page"}, 200},
        {"/kez?ver", {browser, "Referer: " + self + "/korvalune/console.htm"}, 200},
        {"/kez?ver", {browser, "Origin: " + self}, 200},
        // Reads, and programs.
        {"/util?f=param&k=x", {browser}, 200},
        {"/kez?ver", {}, 200},
        {"/kez?ver", {"User-Agent: Tumo HTTP agent"}, 200},
    };
    for (const row& r : rows) {
        request req;
        req.headers = r.headers;
        if (r.headers.size() == 4) req.method = "OPTIONS";
        const reply got = get(r.path, req);
        EXPECT_EQ(got.status, r.status) << r.path << " " << (r.headers.empty() ? "" : r.headers.back());
        EXPECT_EQ(got.header("Access-Control-Allow-Origin"), "") << r.path;
    }
    EXPECT_EQ(drv.commands(), (std::vector<std::u16string>{u"ver", u"ver", u"ver", u"ver", u"ver"}));
    EXPECT_EQ(get("/util?f=param&k=x").body, "");
    EXPECT_EQ(get("/util?f=param&k=y").body, "3");
    EXPECT_EQ(get("/util?f=ip_blocker").body, "");
}

TEST_F(web_server, after_the_stop_nothing_answers)
{
    start_server();
    stop_web_server();
    started = false;
    EXPECT_EQ(web::state(), web::server_state::stopped);
    EXPECT_EQ(get("/kez?ver").status, 0);
}

TEST(web_text, u64_to_text_is_plain_decimal)
{
    EXPECT_EQ(web::u64_to_text(0), "0");
    EXPECT_EQ(web::u64_to_text(18446744073709551615ull), "18446744073709551615");
}
