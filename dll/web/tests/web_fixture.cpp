// web_fixture.cpp: the web status server's test fixture and its HTTP client.
#include "dll/web/tests/web_fixture.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/http_server/loopback_port.h"
#include "dll/service/driver_link.h"
#include "dll/web/web_server.h"
#include "platform/http/server/http_api.h"
#include "platform/win32/sync/time.h"

namespace web_test {

namespace {

// libcurl hands over a response in pieces without a terminating null, so the length is taken from
// the counts. A return other than that length makes libcurl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

}  // namespace

// The line break in the key ties the match to the start of a line: "Type" does not match inside
// "Content-Type: ". The comparison is case-sensitive, and the first of several equal headers wins.
std::string reply::header(const std::string& name) const
{
    const std::string key = "\r\n" + name + ": ";
    const std::size_t at = head.find(key);
    if (at == std::string::npos) return "";
    const std::size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

int64_t noon_file_time(uint16_t year, uint16_t month, uint16_t day)
{
    win::systemtime st;
    st.year = year;
    st.month = month;
    st.day = day;
    st.hour = 12;
    win::filetime ft;
    win::system_time_to_file_time(&st, &ft);
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined. High 1 and low 5
    // give 4294967301.
    return int64_t((uint64_t(ft.high_date_time) << 32) | ft.low_date_time);
}

uint16_t free_port()
{
    return bench_http::free_port();
}

// Binding with port 0 lets the kernel choose, and getsockname tells which port it was. On failure
// the number stays 0 and the test is marked failed but runs on.
closed_port::closed_port() : socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(socket, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        number = ntohs(a.sin_port);
    EXPECT_NE(number, 0) << "no loopback port could be held";
}

closed_port::~closed_port()
{
    if (socket >= 0) ::close(socket);
}

// A failed transfer leaves the status at 0, while the head and body keep whatever arrived before
// it.
reply fetch(const std::string& url, const request& req)
{
    reply r;
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Proxy settings in the environment must not divert requests meant for the local server.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Without this libcurl would resolve "/../" itself and the server would never see such a path.
    curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.head);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (!req.source.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, req.source.c_str());
    if (!req.method.empty()) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    curl_slist* list = nullptr;
    for (const std::string& h : req.headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    if (!req.user_password.empty()) {
        curl_easy_setopt(c, CURLOPT_USERPWD, req.user_password.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, req.auth ? req.auth : long(CURLAUTH_BASIC));
    }
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    // The transfer reads the list, so it may be freed only after the perform call.
    curl_slist_free_all(list);
    curl_easy_cleanup(c);
    // One transfer can collect several heads, as when a 401 challenge is followed by a 200; only
    // the last is kept. The line break put in front afterwards lets header() match from the very
    // first line.
    const std::size_t last = r.head.rfind("HTTP/1.1 ");
    if (last != std::string::npos && last > 0) r.head = r.head.substr(last);
    r.head = "\r\n" + r.head;
    return r;
}

// The extra lines follow the port under [All], so they belong to that section until they open
// another. A fatal failure here only leaves this function; the caller has to check for it before
// going on.
void web_fixture::start_server(const std::string& global_ini_extra, bool with_port)
{
    http_api::set_loopback_only(loopback_only);
    std::filesystem::create_directories(data_dir());
    for (int attempt = 1;; ++attempt) {
        port = with_port ? free_port() : 1487;
        std::string ini = "[All]\n";
        if (with_port) ini += "server_port=" + std::to_string(port) + "\n";
        ini += global_ini_extra;
        write_file("global.ini", ini);
        init_skins();
        // Set before the wait, so that TearDown also stops a server that never came to serve. The
        // fifth failed attempt ends the function with this still true.
        started = true;
        const web::server_state now = web::wait_started(60000);
        // Without a port of its own the caller checks: another server may
        // have taken the default port since it looked.
        if (!with_port || now == web::server_state::serving) return;
        // A test running beside this one may take the port found free
        // before the server binds it: another port then.
        ASSERT_LT(attempt, 5) << "the server did not start on a free port";
        stop_web_server();
        started = false;
    }
}

void web_fixture::TearDown()
{
    // The server goes first, as it may still use the driver link; the link is closed before the
    // device behind it is destroyed.
    if (started) stop_web_server();
    velkond::the_driver().close();
    device.reset();
}

// Valid only after start_server() has chosen the port.
std::string web_fixture::url(const std::string& path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + "/korvalune" + path;
}

std::filesystem::path web_fixture::data_dir() const
{
    return std::filesystem::path(root.path()) / "c" / "ProgramData" / "Tumo" / "korvalune";
}

// A missing file reads as "", the same as an empty one.
std::string web_fixture::read_file(const std::string& name) const
{
    std::ifstream in(data_dir() / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void web_fixture::write_file(const std::string& name, const std::string& text) const
{
    // A case may write its settings before any server made the folder: a
    // file that silently went nowhere left the program on its defaults (the
    // default port, where another root's service may answer).
    std::filesystem::create_directories((data_dir() / name).parent_path());
    std::ofstream out(data_dir() / name);
    out << text;
    // Buffered text may fail to reach the file only at the flush; a file that could not be opened
    // fails here too.
    EXPECT_TRUE(out.flush()) << "cannot write " << (data_dir() / name);
}

// Repeated calls reopen the link but keep the same device, with its handlers and recorded
// commands.
drvcall_test::fake_control_device& web_fixture::driver()
{
    velkond::the_driver().close();
    if (!device) device = std::make_unique<drvcall_test::fake_control_device>();
    // The service core's link to the driver, opened as the service opens it.
    velkond::the_driver().open(velkond::service_device_name);
    return *device;
}

}  // namespace web_test
