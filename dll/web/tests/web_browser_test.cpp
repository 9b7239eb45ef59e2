// web_browser_test.cpp: the status pages in a real browser: a headless
// Chromium loads pages of the running server and the test reads the DOM it
// ends with. In a network namespace of the test's own, where the machine's
// LAN address is 192.0.2.10, a page of another origin makes the browser
// load URLs that change settings or drive the driver, by that address (for
// which the browser sends no fetch metadata) and by a host name that it
// rebinds to the machine; nothing changes, while the server's own page by
// the LAN address still drives the driver. Skipped, saying so, where no
// Chromium is installed or no namespace can be made.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dll/web/tests/headless_browser.h"
#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

class web_browser : public web_fixture {
protected:
    void SetUp() override
    {
        program = chromium_program();
        if (program.empty()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    }

    std::string dump_dom(const std::string& url, const std::string& rules = "")
    {
        return web_test::dump_dom(program, root.path() / "browser_profile", url, rules);
    }

    std::string program;
};

}  // namespace

TEST_F(web_browser, a_status_path_and_a_page_of_the_server_show_the_driver_reply)
{
    driver().on_text = [](std::u16string_view command) {
        return drvcall_test::text_answer(u"reply to " + std::u16string(command));
    };
    start_server();
    // The relay's text answer as the browser shows it.
    const std::string relay = dump_dom(url("/kez?ver"));
    EXPECT_NE(relay.find("reply to ver"), std::string::npos) << relay;
    // A page of the server asks the relay from its script (same origin) and
    // shows the answer.
    std::filesystem::create_directories(data_dir() / "pub");
    write_file("pub/status.htm",
               "<html><body><p id=out>waiting</p><script>"
               "fetch('/korvalune/kez?stat').then(r => r.text())"
               ".then(t => { document.getElementById('out').textContent = 'got: ' + t; });"
               "</script></body></html>");
    const std::string page = dump_dom(url("/status.htm"));
    EXPECT_NE(page.find("got: reply to stat"), std::string::npos) << page;
}

namespace {

// The attacker's web server on 127.0.0.1 of the namespace: it serves its
// own pages and passes every other request, byte for byte, to the status
// server, as the attacker's host name would reach the machine once it
// points there (DNS rebinding).
class attacker_server {
public:
    attacker_server(std::map<std::string, std::string> pages, uint16_t target)
        : pages(std::move(pages)), target(target)
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener, 16) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port = ntohs(a.sin_port);
        accepter = std::thread([this] { accept_loop(); });
    }
    ~attacker_server()
    {
        stop = true;
        if (accepter.joinable()) accepter.join();
        for (std::thread& t : connections) t.join();
        ::close(listener);
    }
    uint16_t port = 0;
    std::atomic<int> passed_on{0};

private:
    void accept_loop()
    {
        // Ends with the test; each wait is short so that the stop is seen.
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 100) != 1) continue;
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) connections.emplace_back([this, fd] { serve(fd); });
        }
    }

    // Reads within 10 s; false at the end, on an error or when nothing came.
    bool read_some(int fd, std::string& into)
    {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1) return false;
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return false;
        into.append(buffer, std::size_t(n));
        return true;
    }

    void serve(int fd)
    {
        std::string head;
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536 && read_some(fd, head)) {}
        const std::size_t start = head.find(' ') + 1, end = head.find(' ', start);
        const std::string path = start > 0 && end != std::string::npos ? head.substr(start, end - start) : "";
        if (const auto page = pages.find(path); page != pages.end()) {
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                       std::to_string(page->second.size()) + "\r\nConnection: close\r\n\r\n" +
                                       page->second;
            (void)!::write(fd, answer.data(), answer.size());
        } else if (!head.empty()) {
            pass_on(fd, head);
        }
        ::close(fd);
    }

    // Both directions until one side ends or 10 s pass without a byte.
    void pass_on(int fd, const std::string& head)
    {
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(target);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
            ::write(server, head.data(), head.size()) == ssize_t(head.size())) {
            ++passed_on;
            pollfd p[2] = {{fd, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[16384];
            for (bool open = true; open && !stop && ::poll(p, 2, 10000) > 0;) {
                for (int i = 0; i < 2 && open; ++i) {
                    if (!p[i].revents) continue;
                    const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
                    open = n > 0 && ::write(p[1 - i].fd, buffer, std::size_t(n)) == n;
                }
            }
        }
        ::close(server);
    }

    const std::map<std::string, std::string> pages;
    const uint16_t target;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread accepter;
    std::vector<std::thread> connections;   // only the accepting thread adds, before the join
};

bool run_in_namespace(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

}  // namespace

TEST_F(web_browser, pages_of_another_origin_change_nothing_by_the_lan_address_or_a_rebinding_name)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"done"); };
    std::string skip, dom;
    int passed_on = 0;
    long lan_host = 0, other_host = 0;
    std::string global_before, user_before;
    // The namespace belongs to this thread and to what it starts; it ends
    // with them, and its address with it.
    std::thread inside([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = "no network namespace";
            return;
        }
        if (!(run_in_namespace("ip link set lo up") && run_in_namespace("ip link add kvwb0 type veth peer name kvwb1") &&
              run_in_namespace("ip addr add 192.0.2.10/24 dev kvwb0") && run_in_namespace("ip link set kvwb0 up") &&
              run_in_namespace("ip link set kvwb1 up"))) {
            skip = "the namespace's LAN address could not be set up";
            return;
        }
        loopback_only = false;   // the server listens on the LAN address too
        std::filesystem::create_directories(data_dir());
        write_file("user.ini", "[iplist]\r\nipfilter=\r\n");
        start_server();
        if (::testing::Test::HasFatalFailure()) return;
        global_before = read_file("global.ini");
        user_before = read_file("user.ini");
        const std::string lan = "http://192.0.2.10:" + std::to_string(port) + "/korvalune";
        // The server's own page, loaded by the LAN address: its request
        // carries the own-page header (same origin: no preflight).
        std::filesystem::create_directories(data_dir() / "pub");
        // Its requests here are synchronous: the frame, and so the page that
        // holds it, ends loading only once they are answered, and the DOM
        // is written after that.
        write_file("pub/own.htm", "<html><body><script>"
                                  "const x = new XMLHttpRequest(); x.open('GET', '/korvalune/kez?own_page', false);"
                                  "x.setRequestHeader('X-Korvalune-Request', '1'); x.send();"
                                  "</script></body></html>");
        // The rebinding page: the attacker's host name now names the machine,
        // so the page's requests are same-origin to the browser, may carry
        // any header, and their answers are readable.
        const std::string rebind =
            "<html><body><script>"
            "const urls = ['/korvalune/kez?attack_rebind', '/korvalune/ini?f=g&cmd=set&s=All&k=attack&v=rebind',"
            " '/korvalune/util?f=ip_blocker&d=1', '/korvalune/util?f=stat_infos'];"
            "parent.postMessage(urls.map(u => { const x = new XMLHttpRequest(); x.open('GET', u, false);"
            " x.setRequestHeader('X-Korvalune-Request', '1');"
            " try { x.send(); return x.status; } catch (e) { return 'error'; } }).join(','), '*');"
            "</script></body></html>";
        // The attacker's page: no referrer, requests of every kind a page can
        // make without the server's consent, by the LAN address.
        const std::string attack =
            "<html><head><meta name=referrer content=no-referrer></head><body>"
            "<p id=out>loaded</p><p id=rebind>rebind: none</p>"
            // A read that asks the driver: the page's requests do reach the server.
            "<img src='" + lan + "/util?f=stat_infos'>"
            "<img src='" + lan + "/kez?attack_img'>"
            "<img src='" + lan + "/ini?f=g&cmd=set&s=All&k=attack&v=img'>"
            "<img src='" + lan + "/util?f=ip_blocker&d=1'>"
            "<iframe src='" + lan + "/util?f=param&k=attack&v=frame'></iframe>"
            "<form id=g method=get action='" + lan + "/util' target=sink1>"
            "<input name=f value=param><input name=k value=attack><input name=v value=form></form>"
            "<form id=p method=post action='" + lan + "/ini?f=u&cmd=set&s=iplist&k=ipfilter&v=post' target=sink2>"
            "<input name=x value=1></form>"
            "<iframe name=sink1></iframe><iframe name=sink2></iframe>"
            "<iframe src='http://evil.example:" + std::to_string(port) + "/rebind.htm'></iframe>"
            "<iframe src='" + lan + "/own.htm'></iframe>"
            "<script>"
            "window.addEventListener('message', e => {"
            " document.getElementById('rebind').textContent = 'rebind: ' + e.data; });"
            "fetch('" + lan + "/kez?attack_fetch', {mode: 'no-cors'});"
            "fetch('" + lan + "/kez?attack_header', {headers: {'X-Korvalune-Request': '1'}}).catch(() => {});"
            "fetch('" + lan + "/util?f=set_budget&d=1&time_limit=5', {method: 'POST', mode: 'no-cors'});"
            "document.getElementById('g').submit();"
            "document.getElementById('p').submit();"
            "</script></body></html>";
        attacker_server attacker({{"/attack.htm", attack}, {"/rebind.htm", rebind}}, port);
        ASSERT_NE(attacker.port, 0);
        // Both names of the attacker lead to its server: attacker.example
        // keeps its own port, evil.example now names the machine's port.
        const std::string to_attacker = "127.0.0.1:" + std::to_string(attacker.port);
        dom = dump_dom("http://attacker.example/attack.htm",
                       "MAP attacker.example " + to_attacker + ", MAP evil.example:" + std::to_string(port) + " " +
                           to_attacker + ", EXCLUDE 192.0.2.10, ");
        passed_on = attacker.passed_on;
        // The LAN address names the machine also on a request that came in
        // on another of its addresses; an address it does not have does not.
        request named;
        named.headers = {"Host: 192.0.2.10:" + std::to_string(port)};
        lan_host = get("/kez?by_lan_host", named).status;
        named.headers = {"Host: 192.0.2.99:" + std::to_string(port)};
        other_host = get("/kez?by_other_host", named).status;
    });
    inside.join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(dom.find("loaded"), std::string::npos) << dom;
    // The rebinding requests reached the server and got nothing of it.
    EXPECT_NE(dom.find("rebind: 400,400,400,400"), std::string::npos) << dom;
    EXPECT_GE(passed_on, 1);
    EXPECT_EQ(lan_host, 200);
    EXPECT_EQ(other_host, 400);
    // Only the read, the own page and the program by the LAN name reached
    // the driver.
    std::vector<std::u16string> sent = drv.commands();
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(sent, (std::vector<std::u16string>{u"@stat_infos", u"by_lan_host", u"own_page"}));
    EXPECT_EQ(read_file("global.ini"), global_before);
    EXPECT_EQ(read_file("user.ini"), user_before);
    EXPECT_NE(user_before.find("[iplist]"), std::string::npos);
    EXPECT_EQ(read_file("data.ini").find("budget1"), std::string::npos);
}
