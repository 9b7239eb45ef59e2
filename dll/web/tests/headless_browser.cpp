// headless_browser.cpp: Chromium found on the PATH and run headless with
// its output piped back.
#include "dll/web/tests/headless_browser.h"

#include <unistd.h>

#include <cstdlib>

#include "platform/host/tests/piped_child.h"

namespace web_test {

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

std::string dump_dom(const std::string& program, const std::filesystem::path& profile, const std::string& url,
                     const std::string& rules, int budget_ms)
{
    host_test::piped_child browser({program, "--headless", "--no-sandbox", "--disable-gpu",
                                    "--disable-dev-shm-usage", "--no-first-run", "--disable-extensions",
                                    "--disable-background-networking", "--disable-component-update",
                                    "--disable-sync", "--no-proxy-server", "--no-default-browser-check",
                                    "--log-level=3",
                                    "--host-resolver-rules=" + rules + "MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
                                    "--user-data-dir=" + profile.string(),
                                    "--virtual-time-budget=" + std::to_string(budget_ms), "--dump-dom", url});
    // The DOM comes when the page's time is spent, then the output ends;
    // two minutes without output end a hang.
    while (browser.read_some(120000)) {}
    return browser.output;
}

}  // namespace web_test
