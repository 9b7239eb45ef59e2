// web_browser_test.cpp: the status pages in a real browser: a headless
// Chromium loads pages of the running server and the test reads the DOM it
// ends with; a page of another origin that makes the browser load URLs that
// change settings or drive the driver changes nothing. Skipped, saying so,
// where no Chromium is installed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "dll/web/tests/web_fixture.h"
#include "platform/host/tests/piped_child.h"

using namespace web_test;

namespace {

// The browser's program, or empty when none is installed.
std::string chromium_program()
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        for (const char* name : {"chromium", "chromium-browser"}) {
            const std::filesystem::path p = std::filesystem::path(dirs.substr(start, end - start)) / name;
            if (!p.empty() && ::access(p.c_str(), X_OK) == 0) return p.string();
        }
        start = end + 1;
    }
    return {};
}

class web_browser : public web_fixture {
protected:
    void SetUp() override
    {
        program = chromium_program();
        if (program.empty()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    }

    // Loads the URL headless, lets its scripts run up to 10 s of the page's
    // time and answers the DOM it ended with. Every host name but the two
    // loopback ones fails without a lookup, so the browser's own requests
    // stay on the machine.
    std::string dump_dom(const std::string& url)
    {
        const std::filesystem::path profile = root.path() / "browser_profile";
        host_test::piped_child browser({program, "--headless", "--no-sandbox", "--disable-gpu",
                                        "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                                        "--disable-background-networking", "--disable-component-update",
                                        "--disable-sync", "--no-proxy-server", "--no-default-browser-check",
                                        "--log-level=3",
                                        "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                        "--user-data-dir=" + profile.string(), "--virtual-time-budget=10000",
                                        "--dump-dom", url});
        // The DOM comes when the page's time is spent, then the output ends;
        // two minutes without output end a hang.
        while (browser.read_some(120000)) {}
        return browser.output;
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

TEST_F(web_browser, a_page_of_another_origin_changes_nothing)
{
    auto& drv = driver();
    drv.on_text = [](std::u16string_view) { return drvcall_test::text_answer(u"done"); };
    start_server();
    // The same server under another name is another origin to the browser:
    // the page at http://localhost:PORT aims at http://127.0.0.1:PORT.
    const std::string target = url("");
    std::filesystem::create_directories(data_dir() / "pub");
    write_file("pub/other.htm",
               "<html><body>"
               // A read that asks the driver: the page's requests do reach the server.
               "<img src='" + target + "/util?f=stat_infos'>"
               "<img src='" + target + "/ini?f=g&cmd=set&s=All&k=attack&v=img'>"
               "<img referrerpolicy='no-referrer' src='" + target + "/kez?attack_img'>"
               "<iframe src='" + target + "/util?f=param&k=attack&v=frame'></iframe>"
               "<p id=out>loaded</p><script>"
               "fetch('" + target + "/kez?attack_fetch', {mode: 'no-cors'});"
               "fetch('" + target + "/ini?f=g&cmd=set&s=All&k=attack&v=fetch',"
               " {mode: 'no-cors', referrerPolicy: 'no-referrer'});"
               "</script>"
               "<form id=f method=get action='" + target + "/util' target=sink>"
               "<input name=f value=param><input name=k value=attack><input name=v value=form></form>"
               "<iframe name=sink></iframe><script>document.getElementById('f').submit();</script>"
               "</body></html>");
    const std::string page = dump_dom("http://localhost:" + std::to_string(port) + "/korvalune/other.htm");
    ASSERT_NE(page.find("loaded"), std::string::npos) << page;
    EXPECT_EQ(drv.commands(), std::vector<std::u16string>{u"@stat_infos"});
    EXPECT_EQ(get("/util?f=param&k=attack").body, "");
    EXPECT_EQ(get("/ini?f=g&cmd=get&s=All&k=attack").body, "");
    EXPECT_EQ(read_file("global.ini").find("attack"), std::string::npos) << read_file("global.ini");
}
