// mini_http_server_test.cpp: the embedded HTTP server on the loopback
// address, driven by libcurl and by the curl program: roots, files and their
// types, the handler, POST bodies and their limit, hostile paths, Digest and
// Basic authentication, the firewall rule and URL conflicts across processes.
#include "common/http_server/mini_http_server.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/http_server/http_text.h"
#include "common/http_server/wfirewall_vista.h"
#include "common/registry/winreg_key.h"
#include "common/text/utf8.h"
#include "platform/machine/test_root.h"
#include "platform/nt/clock.h"

namespace {

// The rules in the firewall of the test root.
std::vector<com::firewall_rule> stored_rules()
{
    com::firewall_policy policy;
    // A policy that cannot be created gives an empty list, just as a firewall without rules does.
    return policy.create() ? policy.rules() : std::vector<com::firewall_rule>{};
}

// A port that nothing listens on right now.
uint16_t free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, which lets the system choose a free one at bind; getsockname then reads it
    // back. Closing the socket releases the number without reserving it, so another program could
    // still take it before the server starts.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// status stays 0 when the transfer failed, for example because nothing listens on the port. Tests
// use that to tell "no server" from an answer such as 404.
struct reply {
    long status = 0;
    std::string head, body;

    // The value of a response header, without its line end; "" when absent.
    std::string header(const std::string& name) const
    {
        // The line end in front ties the name to the start of a line, so "Type" cannot match
        // inside "Content-Type". The name is compared with its case.
        const std::string key = "\r\n" + name + ": ";
        const std::size_t at = head.find(key);
        if (at == std::string::npos) return "";
        const std::size_t start = at + key.size();
        return head.substr(start, head.find("\r\n", start) - start);
    }
};

// Serves libcurl as the write function for both body and headers. It has to return the full byte
// count: libcurl takes any other number as an error and ends the transfer.
size_t append(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The tests fill this by position, as in {"POST", "x", {}, "", 0}, so the order of the fields must
// stay.
struct request {
    std::string method = "GET";
    std::string body;
    std::vector<std::string> headers;
    std::string user_password;
    long auth = 0;   // CURLAUTH_* when user_password is set
};

// Sends one request on a handle of its own, so no connection, credentials or nonce carry over from
// one call to the next. Redirects are not followed: a 302 comes back as it is.
reply fetch(const std::string& url, const request& req = {})
{
    reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps a proxy named in the environment from taking the requests to the loopback address.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Without this libcurl would resolve "/../" itself, and the server would never see the hostile
    // paths.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    // HEAD needs its own option: set as a custom verb, libcurl would go on waiting for the body
    // that Content-Length announces.
    if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else if (req.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // The lower-case "post" goes out as a custom verb but needs the body options too. libcurl does
    // not copy the body; req outlives the transfer, so the pointer stays valid.
    if (!req.body.empty() || req.method == "POST" || req.method == "post") {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
        // The explicit size lets a body hold zero bytes. The cast matters because the option is
        // passed as a variadic argument and is read as curl_off_t.
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(req.body.size()));
    }
    curl_slist* list = nullptr;
    // The list must live until the transfer is over and is freed after it. Without extra headers
    // it stays null.
    for (const std::string& h : req.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (!req.user_password.empty()) {
        curl_easy_setopt(c, CURLOPT_USERPWD, req.user_password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, req.auth);
    }
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    // Only the last response's head counts (Digest makes two).
    const std::size_t last = r.head.rfind("HTTP/1.1 ");
    // The header callback collects the heads of all responses in turn. With Digest the 401 comes
    // first, and its headers would otherwise be found in place of the final ones.
    if (last != std::string::npos && last > 0) r.head = r.head.substr(last);
    r.head = "\r\n" + r.head;
    return r;
}

// What the handler saw of each request.
struct seen_request {
    std::string path;
    std::map<std::string, std::string> query;
    std::string body;
};

// Gives each test a server on a free port, with one root, a small folder and a handler that
// records what it is given. Tests change the server's fields first and then call start. root is
// declared first, so the folder exists before the server and is removed after it.
class server_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        http_api::set_loopback_only(true);
        // The folder "c" of the test root stands for drive C:, so files_root below names this same
        // www folder.
        const auto www = root.path() / "c" / "www";
        std::filesystem::create_directories(www / "sub");
        std::ofstream(www / "index.html") << "<p>index</p>";
        std::ofstream(www / "logo.PNG") << "png";
        std::ofstream(www / "data.bin") << "bin";
        // The name is "été.txt" in UTF-8, which a request writes as %C3%A9t%C3%A9.txt.
        std::ofstream(www / "\xc3\xa9t\xc3\xa9.txt") << "summer";
        // Lies beside the served folder, not in it. The link created next leads to it from inside,
        // so both the path checks and the link check have something to protect.
        std::ofstream(root.path() / "c" / "secret.txt") << "secret";
        std::filesystem::create_symlink("../secret.txt", www / "link.txt");
        port = free_port();
        server.port = port;
        server.roots = {u"korvalune"};
        server.files_root = u"C:\\www\\";
        // Runs on the pool's workers, hence the lock round seen. It records the request before it
        // decides, so seen also shows those it turns down. Returning false passes the request on
        // to the files, which is how /index.html is served and /x ends in 404.
        server.handler = [this](cl::mini_http_server::req_params& p, const std::string& body) {
            std::lock_guard<std::mutex> g(m);
            seen.push_back({cl::to_utf8(p.path), p.query, body});
            if (p.path == u"/page") {
                p.body = "hello" + p.get("name");
                return true;
            }
            if (p.path == u"/echo") {
                p.body = body;
                p.cacheable = false;
                p.content_type = "application/octet-stream";
                return true;
            }
            return false;
        };
    }
    void TearDown() override
    {
        // A test that stops the server itself sets started to false, so that it is not stopped
        // twice.
        if (started) server.stop();
    }
    void start()
    {
        // A failed assertion leaves only this function, not the test that called it; started then
        // stays false.
        ASSERT_TRUE(server.start());
        started = true;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
    std::vector<seen_request> taken()
    {
        // Returns a copy made under the lock, so a test can look at it while workers may still add
        // entries.
        std::lock_guard<std::mutex> g(m);
        return seen;
    }

    machine::test_root root;
    uint16_t port = 0;
    cl::mini_http_server server;
    bool started = false;
    std::mutex m;
    std::vector<seen_request> seen;
};

TEST_F(server_test, status_table_and_verb_texts)
{
    EXPECT_STREQ(cl::http_status_text(401), "Authorization Required");
    // The trailing space belongs to the table's text.
    EXPECT_STREQ(cl::http_status_text(502), "Bad Gateway ");
    EXPECT_STREQ(cl::http_status_text(306), "Unknown Response");
    http_api::http_request_v2 r;
    r.verb = http_api::http_verb::unknown;
    // A verb the API has no constant for arrives as text with a separate length. It is turned to
    // upper case and loses its hyphen, so "m-search" becomes "MSEARCH".
    r.unknown_verb = "m-search";
    r.unknown_verb_length = 8;
    EXPECT_EQ(cl::http_verb_text(r), "MSEARCH");
    r.verb = http_api::http_verb::propfind;
    EXPECT_EQ(cl::http_verb_text(r), "PROPFIND");
    // A verb value without a text of its own comes out as its decimal number.
    r.verb = http_api::http_verb(25);
    EXPECT_EQ(cl::http_verb_text(r), "25");
}

TEST_F(server_test, roots_paths_files_and_the_handler)
{
    start();
    struct row { std::string path; long status; std::string body; };
    // The root itself gets 400 because no index_page is set. /KORVALUNE/x reaches the server too
    // but gets 400 where /korvalune/x gets 404, so the case of the root matters there; below the
    // root INDEX.HTML finds index.html.
    const row rows[] = {
        {"/korvalune/", 400, "Bad Request"},
        {"/korvalune", 404, ""},   // below every registered URL: the listener answers
        {"/KORVALUNE/x", 400, "Bad Request"},
        {"/korvalune/x", 404, "Not Found"},
        {"/korvalune/page", 200, "hello"},
        {"/korvalune/index.html", 200, "<p>index</p>"},
        {"/korvalune/INDEX.HTML", 200, "<p>index</p>"},
        {"/korvalune/%C3%A9t%C3%A9.txt", 200, "summer"},
        {"/other/x", 404, ""},
    };
    for (const row& r : rows) {
        const reply got = fetch(url(r.path));
        EXPECT_EQ(got.status, r.status) << r.path;
        // An empty body marks the answers that come from the listener, whose text is not checked.
        if (!r.body.empty()) {
            EXPECT_EQ(got.body, r.body) << r.path;
        }
    }
    const reply file = fetch(url("/korvalune/index.html"));
    EXPECT_EQ(file.header("Content-Type"), "text/html");
    // "<p>index</p>" has 3 + 5 + 4 = 12 bytes. HEAD must announce the same length while sending
    // none of them.
    EXPECT_EQ(file.header("Content-Length"), "12");
    EXPECT_NE(file.header("Expires"), "");
    const reply page = fetch(url("/korvalune/page"));
    EXPECT_EQ(page.header("Content-Type"), "text/plain; charset=\"utf-8\"");
    const reply head = fetch(url("/korvalune/index.html"), {"HEAD", "", {}, "", 0});
    EXPECT_EQ(head.header("Content-Length"), "12");
    EXPECT_EQ(head.body, "");
}

// A root's own address opens its index page, and the site's root leads
// there; paths outside the roots stay unknown.
TEST_F(server_test, the_site_root_leads_to_the_first_roots_index_page)
{
    server.index_page = u"index.html";
    server.site_root_redirect = true;
    start();
    struct row { std::string path; long status; std::string body, location; };
    // With "/" registered as well, /other/x now reaches the server, which answers with its own
    // "Not Found" text; without it the listener refuses the address. /index.html shows that the
    // index page is served below the root only.
    const row rows[] = {
        {"/korvalune/", 200, "<p>index</p>", ""},
        {"/", 302, "Found", "/korvalune/"},
        {"/other/x", 404, "Not Found", ""},
        {"/index.html", 404, "Not Found", ""},
        {"/korvalune/page", 200, "hello", ""},
    };
    for (const row& r : rows) {
        const reply got = fetch(url(r.path));
        EXPECT_EQ(got.status, r.status) << r.path;
        EXPECT_EQ(got.body, r.body) << r.path;
        EXPECT_EQ(got.header("Location"), r.location) << r.path;
    }
    server.stop();
    started = false;
    EXPECT_EQ(fetch(url("/")).status, 0);   // nobody listens any more
}

TEST_F(server_test, expires_is_one_day_ahead)
{
    // Must be in place before the request, since the expiry is computed from the current time; the
    // exact date can then be compared.
    nt::fake_clock clock;   // 2026-01-01 00:00:00 UTC
    start();
    EXPECT_EQ(fetch(url("/korvalune/page")).header("Expires"), "Fri, 02 Jan 2026 00:00:00 GMT");
    // The handler marks /echo as not cacheable, so the three no-cache headers take the place of
    // Expires.
    const reply echo = fetch(url("/korvalune/echo"), {"POST", "x", {}, "", 0});
    EXPECT_EQ(echo.header("Expires"), "");
    EXPECT_EQ(echo.header("Cache-Control"), "no-cache, no-store, must-revalidate, max-age=0");
    EXPECT_EQ(echo.header("Pragma"), "no-cache");
}

TEST_F(server_test, error_answers_are_never_cacheable)
{
    // auth_local is true by default, so these requests from the loopback address are checked like
    // any others.
    server.auth = std::make_unique<cl::http_auth>("id");
    server.auth_settings.schemes = 1;
    server.auth_settings.password = "secret";
    server.auth_settings.realm = "korvalune";
    start();
    struct row { std::string path; request req; long status; };
    // The same path gives 401 without credentials and 404 with them: authentication is decided
    // before the path is looked up, so a client that is not let in does not learn what exists.
    const row rows[] = {
        {"/korvalune/x", {"GET", "", {}, "", 0}, 401},
        {"/korvalune/x", {"GET", "", {}, "u:secret", CURLAUTH_BASIC}, 404},
        {"/korvalune/", {"GET", "", {}, "u:secret", CURLAUTH_BASIC}, 400},
        {"/korvalune/echo", {"POST", "x", {"Content-Encoding: gzip"}, "u:secret", CURLAUTH_BASIC}, 501},
    };
    for (const row& r : rows) {
        const reply got = fetch(url(r.path), r.req);
        EXPECT_EQ(got.status, r.status) << r.path;
        EXPECT_EQ(got.header("Expires"), "") << r.path;
        EXPECT_EQ(got.header("Cache-Control"), "no-cache, no-store, must-revalidate, max-age=0") << r.path;
        EXPECT_EQ(got.header("Pragma"), "no-cache") << r.path;
    }
    // A page the server has still carries its expiry.
    EXPECT_NE(fetch(url("/korvalune/index.html"), {"GET", "", {}, "u:secret", CURLAUTH_BASIC}).header("Expires"), "");
}

TEST_F(server_test, file_types_from_the_table_the_registry_or_the_extension)
{
    start();
    // No type is known for this extension, so the type is "application/x-" and the extension, with
    // its case kept.
    EXPECT_EQ(fetch(url("/korvalune/logo.PNG")).header("Content-Type"), "application/x-PNG");
    EXPECT_EQ(fetch(url("/korvalune/data.bin")).header("Content-Type"), "application/x-bin");
    // Written while the server runs and after data.bin has been served once. The next request
    // finds it, so a type made up from the extension must not be remembered.
    ASSERT_TRUE(cl::winreg_write_string(win::hkey_classes_root, u".bin", u"Content Type", u"application/x-test-bin"));
    const reply bin = fetch(url("/korvalune/data.bin"));
    EXPECT_EQ(bin.header("Content-Type"), "application/x-test-bin");
    EXPECT_EQ(bin.body, "bin");
}

TEST_F(server_test, query_and_post_bodies_reach_the_handler)
{
    start();
    // %41 is decoded to "A" and "+" to a space, and a name without "=" gets an empty value. There
    // is no name parameter, so the handler adds nothing to "hello".
    EXPECT_EQ(fetch(url("/korvalune/page?a=1&b=%41+c&x")).body, "hello");
    EXPECT_EQ(fetch(url("/korvalune/page?name=%20you")).body, "hello you");
    const reply echo = fetch(url("/korvalune/echo"), {"POST", "body bytes", {}, "", 0});
    EXPECT_EQ(echo.body, "body bytes");
    EXPECT_EQ(echo.header("Content-Type"), "application/octet-stream");
    // A verb the API does not know, made POST by its text.
    EXPECT_EQ(fetch(url("/korvalune/echo"), {"post", "lower", {}, "", 0}).body, "lower");
    // An encoding of "identity" means an unchanged body; it is accepted in any case, unlike gzip
    // in post_refusals.
    EXPECT_EQ(fetch(url("/korvalune/echo"), {"POST", "same", {"Content-Encoding: IDENTITY"}, "", 0}).body, "same");
    const std::vector<seen_request> s = taken();
    // Each fetch waits for its answer, so the entries stand in the order of the calls: two for
    // /page, then three for /echo.
    ASSERT_EQ(s.size(), 5u);
    EXPECT_EQ(s[0].path, "/page");
    EXPECT_EQ(s[0].query, (std::map<std::string, std::string>{{"a", "1"}, {"b", "A c"}, {"x", ""}}));
    EXPECT_EQ(s[2].body, "body bytes");
    EXPECT_EQ(s[3].body, "lower");
}

TEST_F(server_test, post_refusals)
{
    start();
    struct row { request req; long status; std::string body; };
    // Both headers say that the body is not the plain, whole content. The server does not decode
    // or assemble it but refuses before the handler is called.
    const row rows[] = {
        {{"POST", "x", {"Content-Encoding: gzip"}, "", 0}, 501, "Unimplemented"},
        {{"POST", "x", {"Content-Range: bytes 0-0/1"}, "", 0}, 501, "Unimplemented"},
    };
    for (const row& r : rows) {
        const reply got = fetch(url("/korvalune/echo"), r.req);
        EXPECT_EQ(got.status, r.status);
        EXPECT_EQ(got.body, r.body);
    }
    EXPECT_TRUE(taken().empty());
}

TEST_F(server_test, a_body_over_the_limit_gets_413_and_reaches_no_handler)
{
    server.max_body = 100'000;
    start();
    const std::string at_limit(100'000, 'a');
    // Exactly max_body bytes still pass; one more is refused.
    EXPECT_EQ(fetch(url("/korvalune/echo"), {"POST", at_limit, {}, "", 0}).body.size(), at_limit.size());
    const std::string over(100'001, 'b');
    const reply declared = fetch(url("/korvalune/echo"), {"POST", over, {}, "", 0});
    EXPECT_EQ(declared.status, 413);
    EXPECT_EQ(declared.body, "Request Entity Too Long");
    // Without a declared length the limit is found while reading.
    const reply chunked = fetch(url("/korvalune/echo"), {"POST", std::string(300'000, 'c'),
                                                         {"Transfer-Encoding: chunked"}, "", 0});
    EXPECT_EQ(chunked.status, 413);
    const std::vector<seen_request> s = taken();
    // Only the body at the limit was seen. Neither the declared nor the chunked excess reached the
    // handler, not even in part.
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].body.size(), at_limit.size());
}

TEST_F(server_test, hostile_paths_never_leave_the_served_folder)
{
    start();
    struct row { std::string path; long status; };
    // 400 is for paths whose form is wrong: climbing above the root, also behind %2e, %2f or %5c,
    // a colon, a zero byte or broken UTF-8. 403 is for names that Windows would resolve to
    // something else, such as devices, trailing dots or spaces, and for the link. The last row
    // climbs but stays inside the folder, so it is served.
    const row rows[] = {
        {"/korvalune/../secret.txt", 400},
        {"/korvalune/%2e%2e/secret.txt", 400},
        {"/korvalune/sub/..%5c..%5csecret.txt", 400},
        {"/korvalune/sub/%2e%2e/%2e%2e/secret.txt", 400},
        {"/korvalune/..%2f..%2fsecret.txt", 400},
        {"/korvalune/C:%5csecret.txt", 400},
        {"/korvalune/a%3ab", 400},
        {"/korvalune/a%00b", 400},
        {"/korvalune/%c3", 400},
        {"/korvalune/nul", 403},
        {"/korvalune/sub/Con.txt", 403},
        {"/korvalune/clock$", 403},
        {"/korvalune/index.html.", 403},
        {"/korvalune/index.html%20", 403},
        {"/korvalune/link.txt", 403},
        {"/korvalune/sub/../index.html", 200},
    };
    for (const row& r : rows) {
        const reply got = fetch(url(r.path));
        EXPECT_EQ(got.status, r.status) << r.path;
        EXPECT_EQ(got.body.find("secret"), std::string::npos) << r.path;
    }
    // With "C:\www\" in front the path has 7 + 260 = 267 characters, more than the classic Windows
    // limit of 260.
    const reply long_path = fetch(url("/korvalune/" + std::string(260, 'a')));
    EXPECT_EQ(long_path.status, 403);
}

TEST_F(server_test, digest_authentication_with_the_curl_program)
{
    server.auth = std::make_unique<cl::http_auth>(cl::http_auth::make_server_id());
    server.auth_settings.schemes = 3;
    server.auth_settings.password = "secret";
    server.auth_settings.realm = "korvalune";
    start();
    const reply none = fetch(url("/korvalune/page"));
    EXPECT_EQ(none.status, 401);
    EXPECT_EQ(none.body, "You need authentication for this request");
    // Looks for the text at position 0 only, because the nonce that follows is different each
    // time. Digest is the first challenge offered, and its domain is the path below the root, not
    // the full one.
    EXPECT_EQ(none.header("WWW-Authenticate").rfind("Digest realm=\"korvalune\", domain=\"/page\", nonce=\"", 0), 0u);

    // The curl program calculates its Digest answer without any code of this project. "-D -"
    // writes the response heads to the same output as the body, so both can be checked in one
    // text.
    const std::string command = "curl -s -S --noproxy '*' --digest -u admin:secret -D - " + url("/korvalune/page");
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_NE(out.find("HTTP/1.1 200"), std::string::npos) << out;
    EXPECT_NE(out.find("Authentication-Info: qop=\"auth\", rspauth=\""), std::string::npos) << out;
    // The body is written after the last head, so it ends the output.
    EXPECT_EQ(out.substr(out.size() - 5), "hello");

    EXPECT_EQ(fetch(url("/korvalune/page"), {"GET", "", {}, "admin:wrong", CURLAUTH_DIGEST}).status, 401);
    // Basic compares the password only, so another user name is accepted.
    EXPECT_EQ(fetch(url("/korvalune/page"), {"GET", "", {}, "anyone:secret", CURLAUTH_BASIC}).status, 200);
    EXPECT_EQ(fetch(url("/korvalune/page"), {"GET", "", {}, "admin:secret", CURLAUTH_DIGEST}).body, "hello");
}

TEST_F(server_test, local_requests_skip_authentication_without_auth_local)
{
    server.auth = std::make_unique<cl::http_auth>("id");
    server.auth_settings.schemes = 2;
    server.auth_settings.realm = "korvalune";
    // The header sent below could not pass a check. It still gets 200, because a local request is
    // then not checked at all, and before_auth is not called either.
    server.auth_local = false;
    int before_auth_calls = 0;
    server.before_auth = [&](cl::mini_http_server&) { ++before_auth_calls; };
    start();
    EXPECT_EQ(fetch(url("/korvalune/page"), {"GET", "", {"Authorization: Digest username=\"x\""}, "", 0}).status, 200);
    EXPECT_EQ(before_auth_calls, 0);
}

TEST_F(server_test, before_auth_may_change_the_settings_of_each_check)
{
    server.auth = std::make_unique<cl::http_auth>("id");
    server.auth_settings.schemes = 1;
    server.auth_settings.password = "old";
    int calls = 0;
    // Called before each check, and what it changes already holds for that same check: the first
    // request is refused although "old" was the password at start.
    server.before_auth = [&](cl::mini_http_server& s) {
        ++calls;
        s.auth_settings.password = "new";
    };
    start();
    const reply refused = fetch(url("/korvalune/page"), {"GET", "", {}, "u:old", CURLAUTH_BASIC});
    EXPECT_EQ(refused.status, 401);
    // The realm was never set, so the challenge carries an empty one.
    EXPECT_EQ(refused.header("WWW-Authenticate"), "Basic realm=\"\"");
    EXPECT_EQ(fetch(url("/korvalune/page"), {"GET", "", {}, "u:new", CURLAUTH_BASIC}).status, 200);
    // Two requests make two calls: with Basic alone libcurl sends the credentials at once, without
    // waiting for a 401.
    EXPECT_EQ(calls, 2);
}

TEST_F(server_test, firewall_rule_lives_while_the_server_runs)
{
    const std::u16string name = u"Korvalune HTTP mini-server TCP " + cl::from_utf8(std::to_string(port));
    // Protocol 6 is TCP. The first TCP rule for the port decides, so a rule under another name
    // counts as absent.
    auto has_rule = [&] {
        for (const auto& r : stored_rules())
            if (r.local_ports == cl::from_utf8(std::to_string(port)) && r.protocol == 6) return r.name == name;
        return false;
    };
    EXPECT_FALSE(has_rule());
    start();
    EXPECT_TRUE(has_rule());
    server.stop();
    started = false;
    EXPECT_FALSE(has_rule());
}

TEST_F(server_test, a_users_rule_for_the_port_outlives_the_server)
{
    cl::wfirewall_vista fw;
    ASSERT_TRUE(fw.init(7));
    // Stands for a rule that exists before the server does. The server then adds none of its own,
    // and stop must leave this one in place.
    ASSERT_TRUE(fw.add_port(port, true, u"Someone else"));
    start();
    ASSERT_EQ(stored_rules().size(), 1u);
    EXPECT_EQ(cl::to_utf8(stored_rules()[0].name), "Someone else TCP " + std::to_string(port));
    server.stop();
    started = false;
    ASSERT_EQ(stored_rules().size(), 1u);
    EXPECT_EQ(cl::to_utf8(stored_rules()[0].name), "Someone else TCP " + std::to_string(port));
}

TEST_F(server_test, no_roots_means_no_url_but_the_port_is_opened)
{
    server.roots.clear();
    start();
    // The firewall rule depends on the port, not on the roots, so it exists although no address
    // was registered.
    EXPECT_EQ(stored_rules().size(), 1u);
    EXPECT_EQ(fetch(url("/korvalune/page")).status, 0);   // nothing listens
}

TEST_F(server_test, a_disabled_firewall_gets_no_rule)
{
    std::filesystem::create_directories(root.path() / "firewall");
    // Has to exist before start, which is when the server would add its rule. The server itself
    // works without one.
    std::ofstream(root.path() / "firewall" / "disabled") << "4";
    start();
    cl::wfirewall_vista fw;
    fw.init(7);
    EXPECT_FALSE(fw.is_enabled());
    EXPECT_TRUE(stored_rules().empty());
    EXPECT_EQ(fetch(url("/korvalune/page")).body, "hello");
}

TEST_F(server_test, a_conflicting_second_root_fails_start_and_the_first_stays_until_stop)
{
    http_api::queue_handle other = nullptr;
    // A second queue in the same process holds /b/, so the first root registers and the second one
    // fails.
    ASSERT_EQ(http_api::http_create_http_handle(&other, 0), 0u);
    const std::u16string port_text = cl::from_utf8(std::to_string(port));
    const std::u16string b = u"http://+:" + port_text + u"/b/";
    ASSERT_EQ(http_api::http_add_url(other, b.c_str(), nullptr), 0u);
    server.roots = {u"a", u"b"};
    EXPECT_FALSE(server.start());
    // All roots are rewritten even though start failed.
    EXPECT_EQ(server.roots, (std::vector<std::u16string>{u"/a/", u"/b/"}));
    const std::u16string a = u"http://+:" + port_text + u"/a/";
    EXPECT_EQ(http_api::http_add_url(other, a.c_str(), nullptr), http_api::error_already_exists);
    // Needed after a failed start as well, to release the first root. TearDown would not do it,
    // since started was never set.
    server.stop();
    EXPECT_EQ(http_api::http_add_url(other, a.c_str(), nullptr), 0u);
    http_api::http_close_queue(other);
}

TEST_F(server_test, roots_are_rewritten_with_slashes)
{
    // Slashes are added only where they are missing; an empty root becomes "/".
    server.roots = {u"korvalune/", u"/x", u""};
    start();
    EXPECT_EQ(server.roots, (std::vector<std::u16string>{u"/korvalune/", u"/x/", u"/"}));
    // "/" covers this address too, but the longer root must win: the handler would otherwise see
    // "/korvalune/page" and turn it down.
    EXPECT_EQ(fetch(url("/korvalune/page")).body, "hello");
    EXPECT_EQ(fetch(url("/x/page")).body, "hello");
}

TEST_F(server_test, a_second_process_meets_the_conflict)
{
    start();
    // The tool tries to register the same address from a process of its own and prints the result
    // code. 183 is the Windows error ERROR_ALREADY_EXISTS.
    const std::string command = std::string(HTTP_RESERVE_TOOL) + " http://+:" + std::to_string(port) + "/korvalune/";
    FILE* p = ::popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[64] = {};
    ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
    ::pclose(p);
    EXPECT_EQ(std::string(line), "183\n");
}

// A raw client socket from a loopback address of its choice; every read
// ends after 30 s at the most, so that a fault cannot hang the test.
struct raw_client {
    int fd = -1;
    raw_client(uint16_t port, const char* from = "127.0.0.1")
    {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval limit{30, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    ~raw_client() { ::close(fd); }
    // MSG_NOSIGNAL makes sending to a closed connection fail quietly; SIGPIPE would end the whole
    // test program.
    void send(const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }
    // The first line the server sends, without its line end; "" when the
    // server closes the connection first.
    std::string status_line()
    {
        std::string line;
        char c;
        // Reads byte by byte so that nothing behind the first line is taken from the socket. A
        // timeout ends the loop too and returns what has come so far.
        while (::recv(fd, &c, 1, 0) == 1) {
            if (c == '\n') break;
            if (c != '\r') line += c;
        }
        return line;
    }
    // True once the server has closed the connection (all it sent is read).
    bool closed_by_server()
    {
        char buffer[4096];
        while (true) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n == 0) return true;
            // A reset counts as closed: the system sends one when the server closes while data
            // from the client is still unread. The read timeout sets another error and gives
            // false.
            if (n < 0) return errno == ECONNRESET;
        }
    }
};

TEST_F(server_test, status_lines_carry_the_servers_own_reason_phrases)
{
    server.auth = std::make_unique<cl::http_auth>("id");
    server.auth_settings.schemes = 1;
    server.auth_settings.password = "pw";
    server.auth_local = true;
    // Small enough that the 11 bytes of the POST row are one too many.
    server.max_body = 10;
    start();
    const std::string basic = "Authorization: Basic dTpwdw==\r\n";   // u:pw
    struct row { std::string request, line; };
    // The phrase in the status line and the text of the body are separate: 501 says "Not
    // Implemented" here, while its body reads "Unimplemented". 401 and 413 do not carry the usual
    // phrases either.
    const row rows[] = {
        {"GET /korvalune/page HTTP/1.1\r\nHost: h\r\n" + basic + "\r\n", "HTTP/1.1 200 OK"},
        {"GET /korvalune/page HTTP/1.1\r\nHost: h\r\n\r\n", "HTTP/1.1 401 Authorization Required"},
        {"GET /korvalune/ HTTP/1.1\r\nHost: h\r\n" + basic + "\r\n", "HTTP/1.1 400 Bad Request"},
        {"GET /korvalune/nul HTTP/1.1\r\nHost: h\r\n" + basic + "\r\n", "HTTP/1.1 403 Forbidden"},
        {"GET /korvalune/x HTTP/1.1\r\nHost: h\r\n" + basic + "\r\n", "HTTP/1.1 404 Not Found"},
        {"POST /korvalune/echo HTTP/1.1\r\nHost: h\r\n" + basic + "Content-Length: 11\r\n\r\n0123456789a",
         "HTTP/1.1 413 Request Entity Too Long"},
        {"POST /korvalune/echo HTTP/1.1\r\nHost: h\r\n" + basic + "Content-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx",
         "HTTP/1.1 501 Not Implemented"},
    };
    for (const row& r : rows) {
        raw_client c(port);
        c.send(r.request);
        EXPECT_EQ(c.status_line(), r.line) << r.request;
    }
}

TEST_F(server_test, a_declared_length_over_the_limit_is_refused_before_the_body)
{
    server.max_body = 100'000;
    start();
    raw_client c(port);
    c.send("POST /korvalune/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100001\r\nExpect: 100-continue\r\n\r\n");
    // No "100 Continue": the refusal is the first answer, and the body is never asked for.
    EXPECT_EQ(c.status_line(), "HTTP/1.1 413 Request Entity Too Long");
    // The connection cannot be used again: a body sent after the refusal would be read as the
    // start of the next request.
    EXPECT_TRUE(c.closed_by_server());
    EXPECT_TRUE(taken().empty());
}

TEST_F(server_test, a_body_cut_off_by_the_client_never_reaches_the_handler)
{
    start();
    struct row { const char* what; std::string request; };
    // The first row sends half of the 100,000 bytes it declares. The second sends one complete
    // chunk, 400 in hex being 1024 bytes, but not the chunk of size zero that ends a body.
    const row rows[] = {
        {"length not reached",
         "POST /korvalune/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n" + std::string(50'000, 'a')},
        {"chunked without its last chunk",
         "POST /korvalune/echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n400\r\n" +
             std::string(0x400, 'b') + "\r\n"},
    };
    uint64_t jobs = server.pool.jobs_done();
    for (const row& r : rows) {
        {
            // The inner block ends the client's life: its destructor closes the socket in the
            // middle of the body.
            raw_client c(port);
            c.send(r.request);
            // The request is with the server (its body is being read) before the client goes.
            for (int i = 0; i < 10'000 && server.pool.worker_count() < 2; ++i) ::usleep(1000);
        }
        // The request's job ends once it has seen the connection go.
        for (int i = 0; i < 30'000 && server.pool.jobs_done() == jobs; ++i) ::usleep(1000);
        // Exactly one more job is done, so the request was taken up and given up. Without this
        // wait an empty seen could just mean that the job was still running.
        EXPECT_EQ(server.pool.jobs_done(), jobs + 1) << r.what;
        jobs = server.pool.jobs_done();
        EXPECT_TRUE(taken().empty()) << r.what;
    }
    // A whole body still gets through.
    EXPECT_EQ(fetch(url("/korvalune/echo"), {"POST", "whole", {}, "", 0}).body, "whole");
}

// The limits of the listener are set before the server starts it and put
// back after.
class limits_test : public server_test {
protected:
    // The settings are made without a queue handle and so outlast a single server. Each test sets
    // them before start.
    void set(uint16_t header_wait_s, uint32_t max_connections, uint32_t max_per_address)
    {
        http_api::service_config_timeout_set wait{http_api::timeout_key::header_wait, header_wait_s};
        ASSERT_EQ(http_api::http_set_service_configuration(nullptr, http_api::service_config::timeout, &wait,
                                                           sizeof wait, nullptr), 0u);
        http_api::service_config_connections c{max_connections, max_per_address};
        ASSERT_EQ(http_api::http_set_service_configuration(nullptr, http_api::service_config::connections, &c,
                                                           sizeof c, nullptr), 0u);
    }
    void TearDown() override
    {
        // The server stops first; only then are the default limits put back, so that a later test
        // does not start with small ones.
        server_test::TearDown();
        set(120, 1000, 64);
    }
    // A normal request from the address, answered in full.
    std::string served(const char* from)
    {
        raw_client c(port, from);
        // "Connection: close" keeps the answered connection from staying open and taking one of
        // the address's places.
        c.send("GET /korvalune/page HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
        return c.status_line();
    }
};

// Another host's address, and the server's own (127.0.0.1, which every
// local program shares): neither holds more than its share, and slow
// connections of an address do not shut out its other clients: the one
// that has waited longest for its headers makes room for the newest.
TEST_F(limits_test, a_full_address_makes_room_by_its_longest_waiting_connection)
{
    set(120, 1000, 3);
    start();
    for (const char* from : {"127.0.0.2", "127.0.0.1"}) {
        SCOPED_TRACE(from);
        // Holding the clients here keeps their sockets open until the round for this address is
        // over.
        std::vector<std::unique_ptr<raw_client>> idle;
        for (int i = 0; i < 3; ++i) {
            idle.push_back(std::make_unique<raw_client>(port, from));
            idle.back()->send("G");   // a request begun, never ended
        }
        EXPECT_EQ(served(from), "HTTP/1.1 200 OK");
        EXPECT_TRUE(idle.front()->closed_by_server());   // the oldest gave way
        EXPECT_EQ(served("127.0.0.3"), "HTTP/1.1 200 OK");   // other addresses are not held up
        // Two slow ones are left; each new one past the third takes the
        // room of the longest waiting: they go in the order they came.
        for (int i = 0; i < 3; ++i) {
            // idle[1] and idle[2] are still open. The first new connection fills the third place,
            // the second pushes out idle[1] and the third idle[2].
            idle.push_back(std::make_unique<raw_client>(port, from));
            idle.back()->send("G");
        }
        EXPECT_TRUE(idle[1]->closed_by_server());
        EXPECT_TRUE(idle[2]->closed_by_server());
        EXPECT_EQ(served(from), "HTTP/1.1 200 OK");
    }
}

// The default bound: 64 connections of a slow process from the machine's
// own address shut out the local user's browser until the header wait (two
// minutes) ended them.
TEST_F(limits_test, slow_connections_of_one_local_process_leave_room_for_the_others)
{
    start();
    std::vector<std::unique_ptr<raw_client>> slow;
    // Takes all 64 places of the address with requests whose headers never end. Each request
    // served below needs a place, which the slow connection that has waited longest gives up.
    for (int i = 0; i < 64; ++i) {
        slow.push_back(std::make_unique<raw_client>(port));
        slow.back()->send("GET /korvalune/page HTTP/1.1\r\n");
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(served("127.0.0.1"), "HTTP/1.1 200 OK") << i;
}

TEST_F(limits_test, headers_must_come_within_the_header_wait)
{
    set(1, 1000, 64);
    start();
    raw_client slow(port, "127.0.0.4");
    slow.send("GET /korvalune/page HTTP/1.1\r\nHost: h\r\n");   // the empty line never comes
    // The header wait is 1 s here, well below the 30 s read timeout, so the close can only come
    // from the server.
    EXPECT_TRUE(slow.closed_by_server());
    EXPECT_EQ(served("127.0.0.4"), "HTTP/1.1 200 OK");
}

// A body counts as part of the request: one that trickles in, a byte at a
// time, is closed at the end of the header wait like headers that do, from
// another host's address and from the server's own.
TEST_F(limits_test, a_body_must_come_within_the_header_wait)
{
    set(1, 1000, 64);
    start();
    for (const char* from : {"127.0.0.5", "127.0.0.1"}) {
        SCOPED_TRACE(from);
        raw_client slow(port, from);
        // 1000 bytes are declared, but the loop sends 100 at most, so the body can never become
        // complete.
        slow.send("POST /korvalune/echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
        // A byte every 200 ms for at most 20 s: far longer than the wait.
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            ::send(slow.fd, "b", 1, MSG_NOSIGNAL);
            pollfd p{slow.fd, POLLIN, 0};
            // poll both sets the pace, up to 200 ms a byte, and notices when the server has sent
            // something or closed. Only then does closed_by_server read, which could otherwise
            // block until the read timeout.
            closed = ::poll(&p, 1, 200) == 1 && slow.closed_by_server();
        }
        EXPECT_TRUE(closed);
        EXPECT_EQ(served(from), "HTTP/1.1 200 OK");
    }
    // A whole body still gets through.
    EXPECT_EQ(fetch(url("/korvalune/echo"), {"POST", "whole", {}, "", 0}).body, "whole");
}

TEST_F(limits_test, at_the_total_bound_the_longest_waiting_connection_makes_room)
{
    set(120, 4, 64);
    start();
    std::vector<std::unique_ptr<raw_client>> idle;
    for (int i = 0; i < 4; ++i) {
        idle.push_back(std::make_unique<raw_client>(port, ("127.0.1." + std::to_string(i + 1)).c_str()));
        idle.back()->send("G");
    }
    // The fifth connection, from yet another address, is over the total, so room is made across
    // addresses.
    EXPECT_EQ(served("127.0.2.1"), "HTTP/1.1 200 OK");
    EXPECT_TRUE(idle.front()->closed_by_server());   // the oldest gave way
}

}  // namespace
