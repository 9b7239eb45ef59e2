// webview2_test.cpp: the WebView2 runtime's presence in the registry, and its
// installation from a local HTTPS server that serves a test bootstrapper:
// the download run and removed, a 404 and an untrusted server (no plain
// HTTP attempt after either), and the bootstrapper's command line.
#include "installer/tasks/webview2.h"

#include <filesystem>
#include <fstream>

#include "common/registry/winreg_key.h"
#include "common/text/utf8.h"
#include "common/http_client/tests/loopback_server.h"
#include "installer/tasks/tests/setup_fixture.h"
#include "platform/machine/root.h"

namespace {

// Runs the WebView2 installation against a local TLS server and judges it by its traces: the
// requests the server received, the log lines, the file the bootstrapper appends to and the
// version in the registry. The link's host is redirected to that server before each test and set
// back afterwards. The server's certificate is trusted only where a test asks for it, so the
// refusal of an unknown server can be tested with the same fixture. The presence and command-line
// tests need no server.
constexpr char16_t client_key[] =
    u"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// A file that cannot be opened gives an empty string, which SetUp then reports.
std::string bootstrapper_bytes()
{
    std::ifstream in(WEBVIEW2_BOOTSTRAPPER, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The test's server answers the link with the status that the test sets
// and, for 200, the bootstrapper.
struct webview2 : setup_fixture {
    // Atomic because the server's handler reads it while the test may set it. It and the program
    // are declared before the server, so they exist before the first request and outlive the last.
    std::atomic<int> status{200};
    const std::string program = bootstrapper_bytes();
    http_test::tls_server server{[this](const http_test::received_request&) {
        return http_test::tls_server::answer{status.load(), status == 200 ? program : "not here"};
    }};

    webview2() { setup::webview2_service().link_host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port())); }
    // The service settings are shared by the whole process, so the changed host must not outlast
    // the test.
    ~webview2() override { setup::webview2_service() = {}; }
    // The skip and the fatal check are made here and not in the constructor, since both leave the
    // function with a return and keep the test body from running.
    void SetUp() override
    {
        if (!server.running()) GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
        ASSERT_FALSE(program.empty());
    }
    // Writes the server's CA certificate to the machine's root store file; this has to happen
    // before the download, or the connection is refused.
    void trust_the_server()
    {
        const std::filesystem::path store = machine::trusted_roots_path();
        std::filesystem::create_directories(store.parent_path());
        std::ofstream(store, std::ios::binary) << server.ca_pem();
    }
    // Comparing the whole list with a single entry also shows that no second request was made.
    std::vector<std::string> targets()
    {
        std::vector<std::string> out;
        for (const http_test::received_request& r : server.requests()) out.push_back(r.uri);
        return out;
    }
    // The installer's log without the request's own transcript lines.
    std::string own_lines() const
    {
        std::string out;
        for (size_t at = 0; at < trace.size();) {
            size_t end = trace.find('\n', at);
            // The end moves past the line feed, so each kept line includes it; a last line without
            // one runs to the end of the text and is still examined.
            end = end == std::string::npos ? trace.size() : end + 1;
            const std::string line = trace.substr(at, end - at);
            if (line.rfind("Executing", 0) == 0 || line.rfind("Done.", 0) == 0 || line.rfind("Cannot", 0) == 0 ||
                line.rfind("WebView2", 0) == 0 || line.rfind("Error", 0) == 0)
                out += line;
            at = end;
        }
        return out;
    }
};

// Has no server member, so the presence test also runs where no TLS server can be started.
struct webview2_presence : setup_fixture {};

TEST_F(webview2_presence, is_a_non_empty_version)
{
    EXPECT_FALSE(setup::webview2_installed());
    EXPECT_TRUE(cl::winreg_write_string(win::hkey_local_machine, client_key, u"pv", u""));
    // The value exists at this point, so its mere presence is not enough.
    EXPECT_FALSE(setup::webview2_installed()) << "an empty pv counts as not installed";
    EXPECT_TRUE(cl::winreg_write_string(win::hkey_local_machine, client_key, u"pv", u"1.0"));
    EXPECT_TRUE(setup::webview2_installed());
}

TEST_F(webview2, a_download_is_run_silently_and_removed)
{
    trust_the_server();
    int calls = 0;
    bool file_there_at_callback = false;
    const std::filesystem::path temp = root.path() / "c" / "Users" / cl::to_utf8(machine::user_name()) / "AppData" /
                                       "Local" / "Temp";
    EXPECT_TRUE(setup::install_webview2([&] {
        ++calls;
        // The callback has to come after the download is saved and before it is deleted, so the
        // file's presence is recorded inside it and checked later.
        file_there_at_callback = std::filesystem::exists(temp / "MicrosoftEdgeWebview2Setup.exe");
    }));
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(file_there_at_callback);
    EXPECT_EQ(targets(), std::vector<std::string>{"/fwlink/p/?LinkId=2124703"});
    // The line is written by the downloaded program itself, so it proves that the served bytes
    // were run, once and with these arguments.
    EXPECT_EQ(get("bootstrapper_runs.txt"),
              "C:\\Users\\" + cl::to_utf8(machine::user_name()) +
                  "\\AppData\\Local\\Temp\\MicrosoftEdgeWebview2Setup.exe /silent /install\n");
    EXPECT_FALSE(std::filesystem::exists(temp / "MicrosoftEdgeWebview2Setup.exe")) << "the download is deleted";
    // The bootstrapper stored a version under the client key, which is what the installation check
    // looks for.
    EXPECT_TRUE(setup::webview2_installed());
    EXPECT_EQ(own_lines(), "Executing WebView2 bootstrapper.\nDone.\nWebView2 runtime installation successful.\n");
    EXPECT_NE(trace.find("HTTP status: 200\n"), std::string::npos) << "the request's transcript is logged";
}

TEST_F(webview2, a_refused_download_is_not_asked_for_again_over_plain_http)
{
    trust_the_server();
    status = 404;
    int calls = 0;
    EXPECT_FALSE(setup::install_webview2([&] { ++calls; }));
    // The callback is tied to a downloaded file, so a refused download must not trigger it.
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(targets(), std::vector<std::string>{"/fwlink/p/?LinkId=2124703"});
    // The status appears twice, in decimal and in hexadecimal: 404 is 0x194.
    EXPECT_EQ(own_lines(), "Cannot download Evergreen WebView2 runtime: server returned 404 (0x194)\n");
    EXPECT_EQ(trace.find("http://"), std::string::npos) << trace;
    EXPECT_TRUE(get("bootstrapper_runs.txt").empty());
}

TEST_F(webview2, a_server_that_the_machine_does_not_trust_gets_no_download)
{
    int calls = 0;
    EXPECT_FALSE(setup::install_webview2([&] { ++calls; }));
    EXPECT_EQ(calls, 0);
    // No HTTP status was received, so the result is -1, shown as 0xffffffff when its 32 bits are
    // printed in hexadecimal.
    EXPECT_EQ(own_lines(), "Cannot download Evergreen WebView2 runtime: server returned -1 (0xffffffff)\n");
    EXPECT_EQ(trace.find("http://"), std::string::npos) << trace;
    EXPECT_TRUE(get("bootstrapper_runs.txt").empty());
    EXPECT_FALSE(setup::webview2_installed());
}

TEST(webview2_command_line, a_path_with_a_blank_is_quoted)
{
    EXPECT_EQ(setup::webview2_command_line(u"C:\\Temp\\setup.exe"), u"C:\\Temp\\setup.exe /silent /install");
    // Only the path is quoted; the switches stay outside, or they would become part of the
    // program's name.
    EXPECT_EQ(setup::webview2_command_line(u"C:\\My Temp\\setup.exe"), u"\"C:\\My Temp\\setup.exe\" /silent /install");
}

}  // namespace
