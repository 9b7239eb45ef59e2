// http_request.h: the library's HTTP client: one object carries one exchange
// over WinHTTP (method, headers and body in; status, headers, body and a
// transcript out), tried without a proxy first and then with the user's
// proxy settings; and the post of a file's content.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/event.h"
#include "platform/http/client/winhttp.h"

namespace cl {

// An exchange's own bounds besides its size: the time it may take in all,
// the event that ends it early (a thread's stop), and whether it follows
// redirects. An exchange that runs out of time or is cancelled fails with
// no answer; a redirect that is not followed fails the same way.
struct http_bounds {
    uint32_t time_limit = 0;          // ms for the whole exchange; 0: default_time_limit
    event_base* cancel = nullptr;     // signalled: the exchange ends at once
    bool follow_redirects = true;
};
// Whatever a caller asks, no exchange runs longer than this by default.
inline constexpr uint32_t default_time_limit = 300000;

struct url_parts {
    int32_t port = 0;
    std::u16string scheme;
    std::u16string host;
    std::u16string path;
};

class http_request {
public:
    http_request();
    ~http_request() = default;
    http_request(const http_request&) = delete;
    http_request& operator=(const http_request&) = delete;

    // Runs the exchange and returns `status` (-1 when no response came).
    int32_t execute(const std::u16string& url);
    void reset_response();
    static void split_url(url_parts& out, std::u16string_view url);

    winhttp::hinternet session = nullptr;
    std::u16string user_agent = u"Tumo HTTP agent";
    std::vector<std::u16string> accept_types;
    std::function<bool(const std::u16string& subject)> cert_check;
    std::u16string method = u"GET";
    std::map<std::string, std::u16string> headers;   // names compared byte by byte
    std::string body;
    std::u16string user;
    std::u16string password;
    bool auth_proxy = false;
    bool auth_digest = false;
    uint32_t connect_timeout = 0;   // ms; 0 leaves WinHTTP's default
    // Bytes of a response body taken at the most; a longer one fails the
    // attempt. A few MiB suit the XML and SOAP answers; a download sets more.
    uint32_t max_response = 8 * 1024 * 1024;
    std::map<std::string, std::u16string> response_headers;
    std::string response;
    std::u16string log;
    std::string abort_reason;
    std::u16string server_address;
    bool ignore_cert_errors = false;
    int32_t status = -1;
    uint32_t error_code = 0;
    std::u16string redirect_url;
    event closed_event;
    std::atomic<winhttp::hinternet> closing_handle{nullptr};
    http_bounds bounds;

    // Ends the exchange in progress (from any thread): its request handle
    // is closed and what was read is no answer.
    void cancel();
    // Appends to the transcript under the lock of the status callbacks,
    // which may write it from a cancelling thread at the same time.
    void append_log(std::u16string_view text);

private:
    // One exchange at `url` with its two attempts.
    void exchange(const std::u16string& url);
    // The request handle of the attempt in progress is closed only once,
    // by the attempt or by a cancel, whichever comes first.
    bool track_request(winhttp::hinternet request);
    void close_request();
    std::mutex cancel_lock;
    winhttp::hinternet live_request = nullptr;
    bool cancelled = false;
    bool timed_out = false;

    bool send_request(const std::u16string& host, const std::u16string& path, uint16_t port, bool secure,
                      bool use_proxy, const std::u16string& url);
    // The accept list: pointers into accept_types and a null at the end.
    std::vector<const char16_t*> accept_header();
    bool open_proxy(const std::u16string& url);
    bool do_cert_check(winhttp::hinternet request);
    // Stores this object as the session's context value and installs the
    // status callback; false (session closed and null) when it cannot.
    bool attach_session();
    void read_response_headers(winhttp::hinternet request);
};

// Every WinHTTP notification of a session that an http_request opened:
// one line of its log, the server address, the redirect target, and the
// signal that the session handle has closed.
void winhttp_status_callback(winhttp::hinternet handle, uintptr_t context, uint32_t status, void* info,
                             uint32_t info_length);

// Posts the file's bytes as application/octet-stream; true when the server
// answered with a status below 400.
bool http_post_octets(const std::u16string& path, const std::u16string& url);

}  // namespace cl
