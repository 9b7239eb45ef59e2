// http_request_test.cpp: the HTTP client against servers on the loopback
// address: URL splitting, GET and POST, headers both ways, redirects, error
// statuses, unreachable servers, TLS with the certificate check, and the
// post of a file.
#include "common/http_client/http_request.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/http_client/tests/loopback_server.h"
#include "common/net/tests/net_test_util.h"
#include "common/text/utf8.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"

namespace {

using http_test::plain_server;
using http_test::received_request;
using http_test::response;

std::string narrow(const std::u16string& s)
{
    return cl::to_utf8(s);
}

std::u16string wide(const std::string& s)
{
    return cl::from_utf8(s);
}

// Gives the first header of exactly this name, or null. Case counts, which lets a test tell
// "Accept" from "accept". The pointer leads into r and is good only as long as r lives.
const std::string* header_of(const received_request& r, const std::string& name)
{
    for (const auto& [n, v] : r.headers)
        if (n == name)
            return &v;
    return nullptr;
}

// Covers the defaults for missing parts and the lenient reading of the port.
TEST(http_split_url, parts_by_the_rules)
{
    struct row {
        std::u16string url, scheme, host, path;
        int32_t port;
    };
    // Without a colon the port follows the scheme, but only the lower-case "https" gives 443:
    // "HTTPS" is kept as written and gets 80. A port text is read as a number with leading blanks
    // skipped and the rest dropped, so " 81x" is 81 and an empty text is 0. In "a:" there is no
    // "//", so a is the host and not a scheme.
    const row rows[] = {
        {u"example/x", u"http", u"example", u"/x", 80},
        {u"h:8080", u"http", u"h", u"/", 8080},
        {u"https://h", u"https", u"h", u"/", 443},
        {u"HTTPS://h/", u"HTTPS", u"h", u"/", 80},
        {u"https://h:8443/p?q=1", u"https", u"h", u"/p?q=1", 8443},
        {u"http://h: 81x/", u"http", u"h", u"/", 81},
        {u"http://h:/", u"http", u"h", u"/", 0},
        {u"a:", u"http", u"a", u"/", 0},
        {u"", u"http", u"", u"/", 80},
    };
    for (const row& r : rows) {
        // A fresh object for each row, so that no part left over from the row before can hide a
        // missing one.
        cl::url_parts p;
        cl::http_request::split_url(p, r.url);
        EXPECT_EQ(p.scheme, r.scheme) << narrow(r.url);
        EXPECT_EQ(p.host, r.host) << narrow(r.url);
        EXPECT_EQ(p.path, r.path) << narrow(r.url);
        EXPECT_EQ(p.port, r.port) << narrow(r.url);
    }
}

TEST(http_request, get_reads_status_headers_and_body)
{
    plain_server server([](const received_request&) {
        return response(200, "OK", {"X-One: first", "X-One: second", "X-Spaced :   value  "}, "hello body");
    });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/path?q=1")), 200);
    EXPECT_EQ(req.status, 200);
    EXPECT_EQ(req.error_code, 0u);
    EXPECT_EQ(req.response, "hello body");
    // Of two headers with the same name the first is kept.
    EXPECT_EQ(narrow(req.response_headers["X-One"]), "first");
    // Blanks are cut from the name before the colon as well as from both ends of the value.
    EXPECT_EQ(narrow(req.response_headers["X-Spaced"]), "value");
    // The status line is stored as a key with an empty value. The count comes first because
    // operator[] would insert a missing key with just that empty value.
    ASSERT_EQ(req.response_headers.count("HTTP/1.1 200 OK"), 1u);
    EXPECT_EQ(req.response_headers["HTTP/1.1 200 OK"], u"");
    EXPECT_EQ(narrow(req.response_headers["Content-Length"]), "10");
    EXPECT_EQ(narrow(req.server_address), "127.0.0.1");
    EXPECT_TRUE(req.abort_reason.empty());

    const std::string log = narrow(req.log);
    const std::string port = std::to_string(server.port());
    EXPECT_NE(log.find("Connecting to 127.0.0.1, port " + port + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Requesting /path?q=1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WINHTTP STATUS: Resolving name for 127.0.0.1.\n"), std::string::npos) << log;
    EXPECT_NE(log.find("WINHTTP STATUS: Server name 127.0.0.1 has been resolved.\n"), std::string::npos);
    EXPECT_NE(log.find("WINHTTP STATUS: Connected to server at 127.0.0.1.\n"), std::string::npos);
    EXPECT_NE(log.find("HTTP status: 200\n"), std::string::npos) << log;
    // The notifications come in WinHTTP's order.
    EXPECT_LT(log.find("Resolving name"), log.find("has been resolved"));
    // "Connecting to server at" is the WinHTTP notification; the shorter "Connecting to" would
    // also match the client's own line, which names host and port.
    EXPECT_LT(log.find("has been resolved"), log.find("Connecting to server at"));
    EXPECT_LT(log.find("Connected to server"), log.find("Sending request"));
    EXPECT_LT(log.find("Sending request"), log.find("Waiting for server response"));
    EXPECT_LT(log.find("Waiting for server response"), log.find("Response header has been received"));
    EXPECT_LT(log.find("Response header has been received"), log.find("HTTP status: 200"));
    EXPECT_NE(log.find("closed.\n"), std::string::npos);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].target, "/path?q=1");
    ASSERT_NE(header_of(seen[0], "User-Agent"), nullptr);
    EXPECT_EQ(*header_of(seen[0], "User-Agent"), "Tumo HTTP agent");
    // No Accept header goes out unless the caller sets one.
    EXPECT_EQ(header_of(seen[0], "Accept"), nullptr);
}

// Only the blanks become %20, in the path and in the query alike; the slashes, "?", "=" and "&"
// keep their meaning and go out as they are.
TEST(http_request, blanks_of_path_and_query_go_escaped)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, "ok"); });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/a b/c?x=1 2&agent=K v1 installer")), 200);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/a%20b/c?x=1%202&agent=K%20v1%20installer");
}

TEST(http_request, post_sends_body_and_headers_in_name_order)
{
    plain_server server([](const received_request&) { return response(201, "Created", {}, "made"); });
    cl::http_request req;
    req.method = u"POST";
    // The explicit length keeps the zero byte, since a plain literal would end after "a". The last
    // byte is no valid UTF-8, so the body must pass as raw bytes.
    req.body = std::string("a\0b\xff", 4);
    // The headers are set out of order on purpose, as the test checks the order in which they are
    // sent.
    req.headers["Zed"] = u"last";
    req.headers["Content-Type"] = u"text/xml";
    req.headers["accept"] = u"lower/case";
    // This value is split at the commas, blanks are trimmed and empty pieces dropped: three pieces
    // become two types, sent joined with ", ". The lower-case "accept" above is an ordinary header
    // and passes unchanged.
    req.headers["Accept"] = u" text/html , ,application/json ";
    // This header is for the caller's side only and must not appear in the request.
    req.headers["__hidden"] = u"never";
    // An empty value does not drop the header: it is sent with nothing after the colon.
    req.headers["EXT"] = u"";
    EXPECT_EQ(req.execute(server.url("/post")), 201);
    EXPECT_EQ(req.response, "made");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    const received_request& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, std::string("a\0b\xff", 4));
    ASSERT_NE(header_of(r, "Accept"), nullptr);
    EXPECT_EQ(*header_of(r, "Accept"), "text/html, application/json");
    ASSERT_NE(header_of(r, "accept"), nullptr);
    EXPECT_EQ(*header_of(r, "accept"), "lower/case");
    EXPECT_EQ(header_of(r, "__hidden"), nullptr);
    // The body follows at once, without asking the server for a 100 answer first.
    EXPECT_EQ(header_of(r, "Expect"), nullptr);
    ASSERT_NE(header_of(r, "Content-Type"), nullptr);
    EXPECT_EQ(*header_of(r, "Content-Type"), "text/xml");
    ASSERT_NE(header_of(r, "EXT"), nullptr);
    EXPECT_EQ(*header_of(r, "EXT"), "");
    // The caller's headers keep ascending byte order of their names.
    size_t content_type = r.raw_head.find("Content-Type:"), ext = r.raw_head.find("EXT:"),
           zed = r.raw_head.find("Zed:"), lower = r.raw_head.find("accept:");
    // Byte order puts capitals before small letters: C (67), E (69), Z (90), then a (97). A
    // comparison that ignores case would put "accept" first.
    EXPECT_LT(content_type, ext);
    EXPECT_LT(ext, zed);
    EXPECT_LT(zed, lower);
    // The split list stays readable on the object after the exchange.
    EXPECT_EQ(req.accept_types, (std::vector<std::u16string>{u"text/html", u"application/json"}));
}

TEST(http_request, redirect_is_followed_and_its_target_kept)
{
    plain_server server([](const received_request& r) {
        if (r.target == "/old")
            return response(302, "Found", {"Location: /new"}, "");
        // The method is echoed so that the body shows how the second request was made.
        return response(200, "OK", {}, "moved here " + r.method);
    });
    cl::http_request req;
    req.method = u"POST";
    req.body = "x";
    EXPECT_EQ(req.execute(server.url("/old")), 200);
    EXPECT_EQ(req.response, "moved here GET");   // 302 after a POST goes on as GET
    // Location held only a path; the kept URL is the full one, resolved against the server that
    // sent it.
    EXPECT_EQ(req.redirect_url, server.url("/new"));
    EXPECT_NE(narrow(req.log).find("Request will be redirected to " + narrow(server.url("/new")) + "."),
              std::string::npos);
    EXPECT_EQ(server.requests().size(), 2u);
}

// Each answer points back to the same path, so only WinHTTP's limit on redirects ends the
// exchange. Redirects are followed while the response is received, hence the step named in the
// reason.
TEST(http_request, endless_redirects_fail_with_the_redirect_error)
{
    machine::test_root root;
    plain_server server([](const received_request&) { return response(301, "Moved", {"Location: /again"}, ""); });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/again")), -1);
    EXPECT_EQ(req.abort_reason, "WinHttpReceiveResponse error 12156");
}

// A 404 is a complete exchange: the status is returned, the body kept and no error code set. An
// "http request" line would mean a failed attempt, so its absence also shows that no second one
// was made.
TEST(http_request, error_status_is_no_failure)
{
    plain_server server([](const received_request&) { return response(404, "Not Found", {}, "nothing"); });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/missing")), 404);
    EXPECT_EQ(req.response, "nothing");
    EXPECT_EQ(req.error_code, 0u);
    EXPECT_EQ(narrow(req.log).find("http request"), std::string::npos);
}

TEST(http_request, refused_connection_gives_12029_and_two_error_lines)
{
    // A failed first attempt goes on to the user's proxy settings, so the test has a machine root
    // of its own in which none are stored.
    machine::test_root root;
    http_test::refused_port closed;
    cl::http_request req;
    const std::u16string url = wide("http://127.0.0.1:" + std::to_string(closed.port()) + "/");
    EXPECT_EQ(req.execute(url), -1);
    EXPECT_EQ(req.status, -1);
    EXPECT_EQ(req.abort_reason, "WinHttpSendRequest error 12029");
    const std::string log = narrow(req.log);
    EXPECT_NE(log.find("http request (no proxy) error 12029, The connection to the server failed. "
                       "[abort reason: WinHttpSendRequest error 12029]\n"),
              std::string::npos)
        << log;
    // No proxy is set up: the second attempt asks WPAD, which finds nothing.
    EXPECT_NE(log.find("Using Web Proxy Auto-Discovery (WPAD) protocol to try to discover proxy settings.\n"),
              std::string::npos);
    EXPECT_NE(log.find("http request (with proxy) error 12180, Unable to discover the URL of the Proxy "
                       "Auto-Configuration (PAC) file. [abort reason: WinHttpSendRequest error 12029]\n"),
              std::string::npos)
        << log;
    // The two results part here: error_code is that of the last attempt, 12180, while abort_reason
    // keeps the 12029 of the first and is repeated in both log lines.
    EXPECT_EQ(req.error_code, 12180u);
    EXPECT_EQ(log.find("Closing connection."), std::string::npos);   // none was made
}

// The .invalid domain is reserved and never resolves. The name is looked up when the request is
// sent, so the failure is reported for the send.
TEST(http_request, unknown_host_gives_12007)
{
    machine::test_root root;
    // In a network of its own, so that the name query reaches no server.
    const bool entered = net_test::in_own_network([] {
        cl::http_request req;
        EXPECT_EQ(req.execute(u"http://no-such-host.invalid/"), -1);
        EXPECT_EQ(req.abort_reason, "WinHttpSendRequest error 12007");
        EXPECT_NE(narrow(req.log).find("error 12007, The server name cannot be resolved."), std::string::npos);
    });
    // Making a network namespace can be denied by the system; the test is then skipped and not
    // failed.
    if (!entered)
        GTEST_SKIP() << "no network namespace can be made here";
}

TEST(http_request, url_without_host_fails_at_the_connection)
{
    machine::test_root root;
    cl::http_request req;
    EXPECT_EQ(req.execute(u"http:///x"), -1);
    EXPECT_EQ(req.abort_reason, "connection == NULL");
    EXPECT_NE(narrow(req.log).find("http request (no proxy) error 12005, The URL is invalid. [abort reason: "
                                   "connection == NULL]\n"),
              std::string::npos)
        << narrow(req.log);
}

// The empty answer closes the connection after the request was read. Connecting and sending
// succeed, so the failure belongs to the receive step.
TEST(http_request, server_that_closes_without_answer_fails_at_receive)
{
    machine::test_root root;
    plain_server server([](const received_request&) { return std::string(); });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/")), -1);
    EXPECT_EQ(req.abort_reason, "WinHttpReceiveResponse error 12152");
}

TEST(http_request, basic_credentials_reach_the_server)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, ""); });
    cl::http_request req;
    req.user = u"user";
    req.password = u"secret";
    EXPECT_EQ(req.execute(server.url("/")), 200);
    auto seen = server.requests();
    // One request is enough: Basic credentials go out at once, without waiting for a 401.
    ASSERT_EQ(seen.size(), 1u);
    ASSERT_NE(header_of(seen[0], "Authorization"), nullptr);
    // The text after "Basic " is "user:secret" in Base64.
    EXPECT_EQ(*header_of(seen[0], "Authorization"), "Basic dXNlcjpzZWNyZXQ=");
}

// Credentials follow a redirect only within the same server. A change of port alone is enough to
// hold them back.
TEST(http_request, credentials_stay_with_the_server_they_were_given_for)
{
    plain_server elsewhere([](const received_request&) { return response(200, "OK", {}, "elsewhere"); });
    // The handler uses elsewhere by reference, so elsewhere is declared first and is destroyed
    // last.
    plain_server server([&](const received_request& r) {
        if (r.target == "/same")
            return response(302, "Found", {"Location: /here"}, "");
        if (r.target == "/away")
            return response(302, "Found", {"Location: " + narrow(elsewhere.url("/there"))}, "");
        return response(200, "OK", {}, "here");
    });
    struct row { std::string path, body; };
    const row rows[] = {
        {"/same", "here"},        // the same host, port and scheme: /same and /here get them
        {"/away", "elsewhere"},   // another port: only /away gets them
    };
    for (const row& r : rows) {
        cl::http_request req;
        req.user = u"user";
        req.password = u"secret";
        EXPECT_EQ(req.execute(server.url(r.path)), 200) << r.path;
        EXPECT_EQ(req.response, r.body) << r.path;
    }
    const auto there = elsewhere.requests();
    // Only the redirect from /away leads here, and the request must come without the credentials.
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(header_of(there[0], "Authorization"), nullptr);
    const auto here = server.requests();
    // This server saw /same, /here and /away, and the credentials must be on all three, the
    // followed redirect included.
    for (const received_request& q : here)
        EXPECT_NE(header_of(q, "Authorization"), nullptr) << q.target;
}

// Covers the ways a body can end early: a length not reached and a chunked body without its end. A
// partial body must not pass for a whole one.
TEST(http_request, a_response_cut_short_is_a_failure)
{
    machine::test_root root;
    struct row { const char* what; std::string answer; };
    // The first answer promises 100 bytes and sends 50. The chunk size 10 is hexadecimal, so its
    // 16 bytes are complete and only the closing zero chunk is absent. The last one is large
    // enough for the cut to show while the body is being read.
    const row rows[] = {
        {"length not reached", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'a')},
        {"chunked without its last chunk",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n" + std::string(16, 'b') + "\r\n"},
        {"a large body cut", "HTTP/1.1 200 OK\r\nContent-Length: 4000000\r\n\r\n" + std::string(2'000'000, 'c')},
    };
    for (const row& r : rows) {
        // A server for each row; it ends with the loop step, so the reference to r stays good for
        // as long as the handler can run.
        plain_server server([&](const received_request&) { return r.answer; });
        cl::http_request req;
        EXPECT_EQ(req.execute(server.url("/")), -1) << r.what;
        // What had arrived before the cut is thrown away.
        EXPECT_EQ(req.response, "") << r.what;
        EXPECT_NE(narrow(req.log).find("http request (no proxy) error 12030, "), std::string::npos) << r.what;
        // The body is read as it comes: the cut shows with the headers when
        // the whole answer was there at once, else while the body is read.
        EXPECT_TRUE(req.abort_reason == "WinHttpReceiveResponse error 12030" ||
                    req.abort_reason == "WinHttpReadData error 12030")
            << r.what << ": " << req.abort_reason;
    }
}

TEST(http_request, responses_are_limited_in_size)
{
    machine::test_root root;
    plain_server server([](const received_request&) { return response(200, "OK", {}, std::string(300'000, 'x')); });
    struct row { uint32_t limit; int32_t status; std::size_t size; };
    // The limit is inclusive: a body of 300,000 bytes passes at 300,000 and fails at 299,999. On
    // failure the size is 0, as the response is emptied and not shortened to the limit.
    const row rows[] = {{300'000, 200, 300'000}, {299'999, -1, 0}, {1000, -1, 0}};
    for (const row& r : rows) {
        cl::http_request req;
        req.max_response = r.limit;
        EXPECT_EQ(req.execute(server.url("/")), r.status) << r.limit;
        EXPECT_EQ(req.response.size(), r.size) << r.limit;
        if (r.status < 0) {
            EXPECT_EQ(req.abort_reason, "response longer than " + std::to_string(r.limit) + " bytes");
        }
    }
    // The default is 8 MiB, 8,388,608 bytes.
    EXPECT_EQ(cl::http_request().max_response, 8u * 1024 * 1024);
}

TEST(http_request, object_serves_several_exchanges)
{
    // The answer is the running number of the request. "2" therefore shows that the second call
    // asked the server again and that its body replaced the first one.
    int n = 0;
    plain_server server([&n](const received_request&) { return response(200, "OK", {}, std::to_string(++n)); });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/")), 200);
    EXPECT_EQ(req.response, "1");
    EXPECT_EQ(req.execute(server.url("/")), 200);
    EXPECT_EQ(req.response, "2");
    // The log holds the last exchange only.
    EXPECT_EQ(narrow(req.log).find("Connecting to 127"), narrow(req.log).rfind("Connecting to 127"));
}

// The 100 and the 200 arrive in one piece. The client must read on to the final answer, and the
// status line of the 100 must not end up among the kept headers.
TEST(http_request, intermediate_answer_is_noted_and_the_final_one_kept)
{
    plain_server server([](const received_request&) {
        return "HTTP/1.1 100 Continue\r\n\r\n" + response(200, "OK", {"X-Final: yes"}, "done");
    });
    cl::http_request req;
    EXPECT_EQ(req.execute(server.url("/")), 200);
    EXPECT_EQ(req.response, "done");
    EXPECT_EQ(narrow(req.response_headers["X-Final"]), "yes");
    EXPECT_EQ(req.response_headers.count("HTTP/1.1 100 Continue"), 0u);
    // The log text is matched letter for letter, its spelling included.
    EXPECT_NE(narrow(req.log).find("WINHTTP STATUS: Recieved an intermediate (100 level) message from the server "
                                   "with status code 100.\n"),
              std::string::npos)
        << narrow(req.log);
}

// The server accepts any request with an Authorization header and challenges the others. The first
// seven characters of that header come back as the body and show the scheme used.
TEST(http_request, digest_credentials_answer_the_challenge)
{
    plain_server server([](const received_request& r) {
        for (const auto& [name, value] : r.headers)
            if (name == "Authorization")
                return response(200, "OK", {}, value.substr(0, 7));
        return response(401, "Unauthorized",
                        {"WWW-Authenticate: Digest realm=\"test\", nonce=\"abc123\", qop=\"auth\""}, "");
    });
    cl::http_request req;
    req.user = u"user";
    req.password = u"secret";
    // With this set, the credentials wait for the challenge instead of going out at once as Basic.
    req.auth_digest = true;
    EXPECT_EQ(req.execute(server.url("/d")), 200);
    EXPECT_EQ(req.response, "Digest ");
    auto seen = server.requests();
    // Both requests belong to one execute call: the 401 is answered inside it and does not reach
    // the caller.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(header_of(seen[1], "Authorization")->find("username=\"user\""), std::string::npos);
}

// Each exchange has its own object and its own path. The path must come back in the body and stand
// in the log, so a mix-up between threads would show in either.
TEST(http_request, objects_on_several_threads_at_once)
{
    plain_server server([](const received_request& r) { return response(200, "OK", {}, r.target); });
    std::vector<std::thread> threads;
    // Atomic, because six threads count in it.
    std::atomic<int> good{0};
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&server, &good, t] {
            // Six threads with five exchanges each give the 30 expected at the end.
            for (int i = 0; i < 5; ++i) {
                cl::http_request req;
                const std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                if (req.execute(server.url(path)) == 200 && req.response == path &&
                    narrow(req.log).find("Requesting " + path + "\n") != std::string::npos)
                    ++good;
            }
        });
    // The threads use the server and the counter by reference, so all are joined before the count
    // is read and before either goes away.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(good.load(), 30);
}

// Gives each test a TLS server whose certificate comes from an authority that is not trusted by
// default. The root is declared before the server and so outlives it.
class http_tls : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no test sees an empty url.
        if (!server.running())
            GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
        url = wide("https://127.0.0.1:" + std::to_string(server.port()) + "/s");
    }
    machine::test_root root;
    http_test::tls_server server;
    std::u16string url;
};

// The certificate is judged in the TLS handshake, which is part of sending. The request itself
// never goes out, hence the send step in the reason.
TEST_F(http_tls, unknown_authority_fails_with_the_secure_failure_line)
{
    cl::http_request req;
    EXPECT_EQ(req.execute(url), -1);
    EXPECT_EQ(req.abort_reason, "WinHttpSendRequest error 12175");
    const std::string log = narrow(req.log);
    EXPECT_NE(log.find("WINHTTP STATUS: Error while retrieving an SSL certificate from the server: The function "
                       "is unfamiliar with the Certificate Authority that generated the server's certificate.\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("(no proxy) error 12175, One or more errors were found in the Secure Sockets Layer"),
              std::string::npos);
}

TEST_F(http_tls, ignored_errors_reach_the_server_and_the_check_sees_the_subject)
{
    cl::http_request req;
    // This lifts WinHTTP's own verdict only. The caller's check is still called with the
    // certificate's subject and has the last word.
    req.ignore_cert_errors = true;
    std::u16string subject;
    req.cert_check = [&subject](const std::u16string& s) {
        subject = s;
        return true;
    };
    EXPECT_EQ(req.execute(url), 200);
    EXPECT_EQ(req.response, "secure");
    EXPECT_NE(narrow(subject).find("localhost"), std::string::npos) << narrow(subject);
    EXPECT_NE(narrow(req.log).find(", port " + std::to_string(server.port()) + " (secure)\n"), std::string::npos);
}

// The machine root's trust store: the authority in it is trusted beside the
// system's bundle; a root without one trusts the system's bundle alone.
TEST_F(http_tls, an_authority_in_the_machine_trust_store_is_trusted)
{
    // The store's place is asked for while the fixture's root is in force, and its directory is
    // made here before the file is written.
    const std::filesystem::path store = machine::trusted_roots_path();
    std::filesystem::create_directories(store.parent_path());
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // request reads it.
    std::ofstream(store, std::ios::binary) << server.ca_pem();
    cl::http_request req;
    req.method = u"POST";
    // The length counts the zero byte: 4 + 1 + 11 = 16.
    req.body = std::string("body\0with a zero", 16);
    EXPECT_EQ(req.execute(url), 200) << narrow(req.log);
    EXPECT_EQ(req.response, "secure");
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/s");
    EXPECT_EQ(seen[0].body, req.body);

    // Another authority's certificate in the store changes nothing for
    // this server.
    http_test::tls_server other;
    ASSERT_TRUE(other.running());
    // Opening the file this way empties it first, so the new authority replaces the old one. The
    // failure that follows shows that the store is read again for a later request and not
    // remembered from the first.
    std::ofstream(store, std::ios::binary) << other.ca_pem();
    cl::http_request again;
    EXPECT_EQ(again.execute(url), -1);
    EXPECT_EQ(again.abort_reason, "WinHttpSendRequest error 12175");
}

TEST_F(http_tls, rejected_certificate_ends_both_attempts)
{
    cl::http_request req;
    // Certificate errors are ignored here so that the refusal by cert_check is the one thing that
    // can end the exchange.
    req.ignore_cert_errors = true;
    int calls = 0;
    req.cert_check = [&calls](const std::u16string&) {
        ++calls;
        return false;
    };
    EXPECT_EQ(req.execute(url), -1);
    // A refusal has a reason text of its own, but the log line still carries 12175, the code of a
    // certificate WinHTTP itself rejects.
    EXPECT_EQ(req.abort_reason, "WinHttp terminated");
    // The second attempt ends at WPAD before any request: one check only.
    EXPECT_EQ(calls, 1);
    EXPECT_NE(narrow(req.log).find("(no proxy) error 12175, One or more errors were found in the Secure Sockets "
                                   "Layer (SSL) certificate sent by the server. [abort reason: WinHttp terminated]\n"),
              std::string::npos)
        << narrow(req.log);
}

// The check would refuse if it were asked, so both the 200 and the flag show that plain HTTP
// passes it by.
TEST(http_request, plain_request_never_calls_the_check)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, ""); });
    cl::http_request req;
    bool called = false;
    req.cert_check = [&called](const std::u16string&) {
        called = true;
        return false;
    };
    EXPECT_EQ(req.execute(server.url("/")), 200);
    EXPECT_FALSE(called);
}

TEST(http_post_octets, posts_the_file_and_judges_the_status)
{
    machine::test_root root;
    // The handler reads status by reference; it is changed below only between two exchanges, when
    // no request is under way.
    int status = 200;
    plain_server server([&status](const received_request&) { return response(status, "X", {}, ""); });
    const auto file = root.path() / "c" / "upload.bin";
    std::filesystem::create_directories(file.parent_path());
    // The length is explicit and the stream is binary, so exactly these four bytes are in the
    // file.
    std::ofstream(file, std::ios::binary) << std::string("\x01\x02zz", 4);
    EXPECT_TRUE(cl::http_post_octets(u"C:\\upload.bin", server.url("/up")));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, std::string("\x01\x02zz", 4));
    EXPECT_EQ(*header_of(seen[0], "Content-Type"), "application/octet-stream");
    // A 500 is a complete answer and no connection failure, yet the function reports false: it
    // judges the status as well.
    status = 500;
    EXPECT_FALSE(cl::http_post_octets(u"C:\\upload.bin", server.url("/up")));
}

// The file has to be readable before anything is sent, so a missing one gives false and the server
// sees no request, not even one with an empty body.
TEST(http_post_octets, missing_file_sends_nothing)
{
    machine::test_root root;
    plain_server server([](const received_request&) { return response(200, "OK", {}, ""); });
    EXPECT_FALSE(cl::http_post_octets(u"C:\\no\\such.bin", server.url("/up")));
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
