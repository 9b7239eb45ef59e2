// headless_browser.h: a headless Chromium for the suites that load the
// status pages in a real browser: finding the program and loading a URL
// until the page's time is spent, answering the DOM it ended with.
#pragma once

#include <filesystem>
#include <string>

namespace web_test {

// The browser's program, or empty when none is installed.
std::string chromium_program();

// Loads the URL headless with a fresh profile in `profile`, lets its scripts
// run up to budget_ms of the page's (virtual) time and answers the DOM it
// ended with. Every host name but the loopback ones and those that `rules`
// maps fails without a lookup, so the browser's own requests stay on the
// machine.
std::string dump_dom(const std::string& program, const std::filesystem::path& profile, const std::string& url,
                     const std::string& rules = "", int budget_ms = 10000);

}  // namespace web_test
