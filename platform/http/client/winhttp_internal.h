// winhttp_internal.h: the objects behind WinHTTP handles (session, connection,
// request), the handle table and the notification helper shared by the
// stand-in's sources.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/client/winhttp.h"

typedef void CURL;
typedef void CURLM;
struct curl_slist;

namespace winhttp {

enum class handle_kind : uint8_t { session, connection, request };

struct session_object;

// What every handle has: its kind, the callback it was given or inherited
// and its context value.
struct handle_object {
    explicit handle_object(handle_kind k) : kind(k) {}
    virtual ~handle_object() = default;
    handle_kind kind;
    status_callback callback = nullptr;
    uint32_t callback_flags = 0;
    uintptr_t context = 0;
    std::shared_ptr<session_object> session;   // the owning session; null for a session itself
};

struct session_object final : handle_object {
    session_object() : handle_object(handle_kind::session) {}
    std::u16string agent;
    uint32_t access_type = access_type_default_proxy;
    std::u16string proxy;
    std::u16string bypass;
    uint32_t connect_timeout_ms = 60000;   // WinHTTP's default
};

struct connection_object final : handle_object {
    connection_object() : handle_object(handle_kind::connection) {}
    std::u16string server;
    uint16_t port = 0;
};

struct request_object final : handle_object {
    request_object() : handle_object(handle_kind::request) {}
    ~request_object() override;
    std::shared_ptr<connection_object> connection;
    std::u16string verb;
    std::u16string object;
    std::vector<std::u16string> accept_types;
    uint32_t flags = 0;
    uint32_t security_flags = 0;
    uint32_t auth_target = 0;
    uint32_t auth_scheme = 0;
    std::u16string user;
    std::u16string password;

    // The exchange: the headers and body sent, the current URL (redirects
    // move it), the last response and where reading stands.
    enum class stage : uint8_t { fresh, sent, received } state = stage::fresh;
    std::string header_block;              // Latin-1, "Name: value\r\n" lines
    std::string body;
    std::string method;                    // narrow verb of the current hop
    std::string url;
    std::string origin;                    // scheme://host:port of the first hop; server credentials go only there
    uint32_t redirect_policy = option_redirect_policy_disallow_https_to_http;
    CURL* curl = nullptr;
    // The transfer runs on the caller's thread inside the WinHTTP calls: it
    // goes as far as the headers in the send and receive, and on in pieces
    // as the body is read, so that no more than a bounded part of the body
    // is ever held here.
    CURLM* multi = nullptr;                // made with the request, so that a close can always wake it
    bool in_multi = false;                 // the easy handle is in the multi handle
    bool transfer_done = false;
    int transfer_result = 0;               // libcurl's result once done
    bool body_started = false;             // the final response's headers are in
    bool paused = false;                   // the body waits for the reader
    size_t buffered = 0;                   // body bytes held and not yet read
    curl_slist* hop_headers = nullptr;     // lists libcurl reads for the whole transfer
    curl_slist* hop_resolve = nullptr;
    // Set by a close from another thread: the transfer ends at once.
    std::atomic<bool> aborted{false};
    std::atomic<bool> connected{false};    // a connection was made at least once
    uint32_t deferred_error = 0;           // failure to report at receive_response
    long status = 0;
    std::vector<std::string> response_lines;   // status line and header lines of the final response
    std::vector<uint32_t> interim_statuses;    // 1xx answers before it, not yet reported
    // The body in the pieces it arrived in; a piece is freed once it is read,
    // so that the caller's copy and this one are not both whole.
    std::deque<std::string> response_body;
    size_t read_position = 0;              // in the first piece
    std::u16string cert_subject;
    bool have_cert = false;
};

// The session a handle belongs to (the handle itself for a session).
inline session_object& session_of(handle_object& object)
{
    return object.kind == handle_kind::session ? static_cast<session_object&>(object) : *object.session;
}

// The handle table: handles are the objects' addresses, valid from creation
// to close.
std::shared_ptr<handle_object> find_handle(hinternet h);
hinternet add_handle(std::shared_ptr<handle_object> object);
std::shared_ptr<handle_object> remove_handle(hinternet h);

// Raises a notification on a handle when its callback asks for it.
void notify(const handle_object& object, hinternet h, uint32_t status, void* info, uint32_t info_length);

// Text helpers: UTF-16 to Latin-1 bytes ('?' beyond) and back.
std::string to_latin1(std::u16string_view text);
std::u16string from_latin1(std::string_view text);
// A string allocated for the caller to free with global_free; null for null.
char16_t* allocate_string(std::u16string_view text);

// The answer of a proxy auto-configuration script whose FindProxyForURL
// returns one string literal ("DIRECT", "PROXY h:p; ..."): the proxies as a
// WinHTTP proxy list (allocated, for global_free). False for any other
// script; the script is outside input.
bool proxy_script_answer(const std::string& script, proxy_info& info);

// One exchange over libcurl with the session's proxy: runs the request of
// the current hop. Fills the response fields; false with the WinHTTP error
// code in `error` and whether the failure came before the connection stood.
bool perform_hop(request_object& r, hinternet h, uint32_t& error, bool& before_connect);
// Ends the transfer of the current hop (the connection goes with it) and
// frees the lists it used.
void end_transfer(request_object& r);
// Wakes a transfer that waits on the network, after `aborted` was set.
void wake_transfer(request_object& r);
// A new request's transfer handle; null when libcurl has none to give.
CURLM* new_transfer_handle();

}  // namespace winhttp
