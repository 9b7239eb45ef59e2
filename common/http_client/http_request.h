// http_request.h: the library's HTTP client: one object carries one exchange
// over WinHTTP (method, headers and body in; status, headers, body and a
// transcript out), tried without a proxy first and then with the user's
// proxy settings; and the post of a file's content.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/event.h"
#include "platform/http/client/winhttp.h"

namespace cl {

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

private:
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
