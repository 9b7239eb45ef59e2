// webview2.h: the WebView2 runtime that the product's windows need: whether
// it is installed, and its download over HTTPS and silent installation by
// the runtime's bootstrapper.
#pragma once

#include <functional>
#include <string>

namespace setup {

// The link-redirect service that hands out the bootstrapper. Its name is in
// the reserved domain "invalid": nothing is fetched until the real host is
// set here (tests point it at their own server, "127.0.0.1:port").
struct webview2_config {
    std::u16string link_host = u"webview2-link.korvalune.invalid";
};
webview2_config& webview2_service();

// The runtime's client key of the updater holds a non-empty version "pv".
bool webview2_installed();
// Downloads the bootstrapper over HTTPS (the server's certificate checked),
// calls the callback once it is on disk, runs it silently and waits for it;
// true when it could be started. The download is never retried over plain
// HTTP, where anyone on the way could replace the program.
bool install_webview2(std::function<void()> callback);
// The bootstrapper's command line: its path (quoted when it holds a blank)
// and " /silent /install".
std::u16string webview2_command_line(std::u16string path);

}  // namespace setup
