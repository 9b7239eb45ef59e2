// winhttp_request.cpp: sending a WinHTTP request and receiving its response
// over libcurl, one hop per redirect, with the notifications WinHTTP raises
// along the way in its order, and reading the status, headers and body.
#include "platform/http/client/winhttp_internal.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <curl/curl.h>
#include <netdb.h>
#include <string.h>
#include <strings.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include "platform/machine/root.h"
#include "platform/win32/sync/win_error.h"

namespace winhttp {
namespace {

// WinHTTP follows at most this many redirects of one request.
constexpr int max_redirects = 10;

bool fail(uint32_t code)
{
    win::set_last_error(code);
    return false;
}

std::shared_ptr<request_object> find_request(hinternet h, uint32_t& error)
{
    auto object = find_handle(h);
    if (!object) {
        error = error_invalid_handle;
        return nullptr;
    }
    if (object->kind != handle_kind::request) {
        error = error_winhttp_incorrect_handle_type;
        return nullptr;
    }
    return std::static_pointer_cast<request_object>(object);
}

// Body bytes held for the reader at most; past this the transfer waits
// (libcurl stops reading the socket) until the reader has taken them.
constexpr size_t body_room = 256 * 1024;

uint32_t secure_failure_flags(long verify_result);

size_t collect_body(char* data, size_t size, size_t count, void* user)
{
    auto& r = *static_cast<request_object*>(user);
    r.body_started = true;
    const size_t n = size * count;
    if (n == 0)
        return 0;
    if (r.buffered >= body_room) {
        r.paused = true;
        return CURL_WRITEFUNC_PAUSE;   // delivered again once resumed
    }
    r.response_body.emplace_back(data, n);
    r.buffered += n;
    return n;
}

// Runs the transfer until `enough` says so, it ends, or a close from another
// thread aborts it.
template <typename F>
void drive(request_object& r, F&& enough)
{
    while (!enough() && !r.transfer_done && !r.aborted) {
        int running = 0;
        curl_multi_perform(r.multi, &running);
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(r.multi, &left)) {
            if (m->msg == CURLMSG_DONE) {
                r.transfer_done = true;
                r.transfer_result = m->data.result;
            }
        }
        if (enough() || r.transfer_done || r.aborted)
            break;
        if (r.paused)
            break;   // nothing moves until the reader takes the held bytes
        curl_multi_poll(r.multi, nullptr, 0, 1000, nullptr);
    }
}

// The WinHTTP error of a transfer's result (0 for success), and whether it
// failed before a connection stood.
uint32_t error_of(CURLcode result, request_object& r, hinternet h, bool connected, bool& before_connect)
{
    before_connect = false;
    switch (result) {
    case CURLE_OK:
        return 0;
    case CURLE_PARTIAL_FILE:   // the body ended before its length or its last chunk
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return error_winhttp_connection_error;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        before_connect = true;
        return error_winhttp_name_not_resolved;
    case CURLE_COULDNT_CONNECT:
        before_connect = true;
        return error_winhttp_cannot_connect;
    case CURLE_OPERATION_TIMEDOUT:
        before_connect = !connected;
        return error_winhttp_timeout;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verify = 0;
        curl_easy_getinfo(r.curl, CURLINFO_SSL_VERIFYRESULT, &verify);
        uint32_t flags = secure_failure_flags(verify);
        notify(r, h, callback_status_secure_failure, &flags, sizeof flags);
        before_connect = true;
        return error_winhttp_secure_failure;
    }
    case CURLE_SSL_CONNECT_ERROR:
        before_connect = true;
        return error_winhttp_secure_channel_error;
    case CURLE_URL_MALFORMAT:
        before_connect = true;
        return error_winhttp_invalid_url;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
        return error_winhttp_invalid_server_response;
    default:
        before_connect = !connected;
        return error_winhttp_internal_error;
    }
}

// Lets a paused transfer go on and runs it until body bytes are held, it
// ends or it is aborted.
void fill(request_object& r)
{
    if (r.buffered > 0 || r.transfer_done)
        return;
    if (r.paused) {
        r.paused = false;
        curl_easy_pause(r.curl, CURLPAUSE_CONT);   // may hand over the held bytes at once
    }
    drive(r, [&r] { return r.buffered > 0 || r.paused; });
}

// Header lines of the response; a new status line starts a new response
// (an intermediate 1xx answer or the next hop), the last one stays.
size_t collect_header(char* data, size_t size, size_t count, void* user)
{
    auto& r = *static_cast<request_object*>(user);
    std::string line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.compare(0, 5, "HTTP/") == 0) {
        // An answer before this one that was intermediate (1xx).
        if (!r.response_lines.empty()) {
            const std::string& previous = r.response_lines.front();
            const size_t blank = previous.find(' ');
            if (blank != std::string::npos && blank + 1 < previous.size() && previous[blank + 1] == '1')
                r.interim_statuses.push_back(uint32_t(std::strtoul(previous.c_str() + blank + 1, nullptr, 10)));
        }
        r.response_lines.clear();
    }
    if (!line.empty())
        r.response_lines.push_back(std::move(line));
    return size * count;
}

std::string url_part(CURLU* u, CURLUPart part, unsigned flags = 0)
{
    char* text = nullptr;
    std::string out;
    if (curl_url_get(u, part, &text, flags) == CURLUE_OK && text)
        out = text;
    curl_free(text);
    return out;
}

// The first proxy of a WinHTTP proxy list that serves the scheme: entries
// are separated by ';' or blanks and may name their scheme ("https=h:p").
std::string proxy_for_scheme(const std::string& list, const std::string& scheme)
{
    std::string fallback;
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find_first_of("; \t", i);
        if (end == std::string::npos)
            end = list.size();
        std::string entry = list.substr(i, end - i);
        i = end + 1;
        if (entry.empty())
            continue;
        size_t eq = entry.find('=');
        if (eq == std::string::npos) {
            if (fallback.empty())
                fallback = entry;
        } else if (entry.compare(0, eq, scheme) == 0) {
            return entry.substr(eq + 1);
        }
    }
    return fallback;
}

// The bypass list as libcurl's list: "<local>" and the like have no
// counterpart there and are left out.
std::string no_proxy_list(const std::string& bypass)
{
    std::string out;
    size_t i = 0;
    while (i < bypass.size()) {
        size_t end = bypass.find_first_of("; \t,", i);
        if (end == std::string::npos)
            end = bypass.size();
        std::string entry = bypass.substr(i, end - i);
        i = end + 1;
        if (entry.empty() || entry.front() == '<')
            continue;
        if (!out.empty())
            out += ',';
        out += entry;
    }
    return out;
}

// A whole file's bytes; empty when it is missing or unreadable.
std::string read_text_file(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The system's certificate bundle and the machine root's own trusted roots
// in one PEM text; empty when the machine trusts nothing of its own, so the
// TLS library keeps its default (the system's bundle alone).
std::string trusted_roots()
{
    const std::string machine_roots = read_text_file(machine::trusted_roots_path());
    if (machine_roots.empty())
        return {};
    const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
    std::string both = read_text_file(v && v->cainfo ? v->cainfo : "/etc/ssl/certs/ca-certificates.crt");
    if (!both.empty() && both.back() != '\n')
        both += '\n';
    return both + machine_roots;
}

// Flags of a secure failure notification from the TLS library's verify
// result (OpenSSL's X509_V_ERR numbers).
uint32_t secure_failure_flags(long verify_result)
{
    switch (verify_result) {
    case 9:    // certificate not yet valid
    case 10:   // certificate has expired
        return secure_flag_cert_date_invalid;
    case 18:   // self-signed leaf
    case 19:   // self-signed certificate in the chain
    case 20:   // issuer unknown locally
    case 21:   // leaf cannot be verified
    case 2:    // issuer certificate unavailable
        return secure_flag_invalid_ca;
    case 23:   // revoked
        return secure_flag_cert_revoked;
    case 62:   // host name mismatch
        return secure_flag_cert_cn_invalid;
    case 26:   // unsuitable purpose
        return secure_flag_invalid_cert;
    default:
        return secure_flag_invalid_cert;
    }
}

// The resolved address of a host as text; empty when it does not resolve.
std::string resolve_host(const std::string& host)
{
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list)
        return {};
    char text[INET6_ADDRSTRLEN] = {};
    const void* address = nullptr;
    if (list->ai_family == AF_INET)
        address = &reinterpret_cast<sockaddr_in*>(list->ai_addr)->sin_addr;
    else if (list->ai_family == AF_INET6)
        address = &reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_addr;
    if (address)
        inet_ntop(list->ai_family, address, text, sizeof text);
    freeaddrinfo(list);
    return text;
}

void notify_text(const request_object& r, hinternet h, uint32_t status, const std::string& text)
{
    std::u16string wide = from_latin1(text);
    notify(r, h, status, wide.data(), uint32_t(wide.size()));
}

void notify_number(const request_object& r, hinternet h, uint32_t status, uint32_t number)
{
    notify(r, h, status, &number, sizeof number);
}

}  // namespace

CURLM* new_transfer_handle() { return curl_multi_init(); }

void wake_transfer(request_object& r)
{
    if (r.multi)
        curl_multi_wakeup(r.multi);
}

void end_transfer(request_object& r)
{
    if (r.in_multi) {
        curl_multi_remove_handle(r.multi, r.curl);
        r.in_multi = false;
        // The credentials' copies go with the transfer.
        curl_easy_setopt(r.curl, CURLOPT_USERNAME, nullptr);
        curl_easy_setopt(r.curl, CURLOPT_PASSWORD, nullptr);
        curl_easy_setopt(r.curl, CURLOPT_PROXYUSERNAME, nullptr);
        curl_easy_setopt(r.curl, CURLOPT_PROXYPASSWORD, nullptr);
        curl_easy_setopt(r.curl, CURLOPT_RESOLVE, nullptr);
        curl_easy_setopt(r.curl, CURLOPT_HTTPHEADER, nullptr);
    }
    curl_slist_free_all(r.hop_headers);
    curl_slist_free_all(r.hop_resolve);
    r.hop_headers = r.hop_resolve = nullptr;
    r.paused = false;
}

bool perform_hop(request_object& r, hinternet h, uint32_t& error, bool& before_connect)
{
    end_transfer(r);   // a redirect's next hop: the previous one ends here
    error = 0;
    before_connect = true;
    CURLU* parsed = curl_url();
    if (!parsed || curl_url_set(parsed, CURLUPART_URL, r.url.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(parsed);
        error = error_winhttp_invalid_url;
        return false;
    }
    std::string scheme = url_part(parsed, CURLUPART_SCHEME);
    std::string host = url_part(parsed, CURLUPART_HOST);
    std::string port = url_part(parsed, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    curl_url_cleanup(parsed);
    if (scheme != "http" && scheme != "https") {
        error = error_winhttp_unrecognized_scheme;
        return false;
    }
    std::string bare_host = host;
    if (bare_host.size() > 1 && bare_host.front() == '[' && bare_host.back() == ']')
        bare_host = bare_host.substr(1, bare_host.size() - 2);

    const session_object& s = session_of(r);
    const bool via_proxy = s.access_type == access_type_named_proxy;
    std::string address;
    curl_slist* resolve = nullptr;
    notify_text(r, h, callback_status_resolving_name, bare_host);
    if (!via_proxy) {
        // Resolved here rather than inside libcurl, so that the address is
        // known, and reported, before the connection is tried.
        address = resolve_host(bare_host);
        if (address.empty()) {
            error = error_winhttp_name_not_resolved;
            return false;
        }
        notify_text(r, h, callback_status_name_resolved, address);
        notify_text(r, h, callback_status_connecting_to_server, address);
        std::string entry = bare_host + ":" + port + ":" +
                            (address.find(':') != std::string::npos ? "[" + address + "]" : address);
        resolve = curl_slist_append(nullptr, entry.c_str());
    }

    if (!r.curl)
        r.curl = curl_easy_init();
    CURL* c = r.curl;
    if (!c) {
        curl_slist_free_all(resolve);
        error = error_winhttp_internal_error;
        return false;
    }
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(s.connect_timeout_ms ? s.connect_timeout_ms : 60000));
    // WinHTTP's receive time-out of 30 s: a transfer that stalls that long ends.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 30L);
    if (resolve)
        curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
    if (via_proxy) {
        std::string proxy = proxy_for_scheme(to_latin1(s.proxy), scheme);
        curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
        std::string bypass = no_proxy_list(to_latin1(s.bypass));
        curl_easy_setopt(c, CURLOPT_NOPROXY, bypass.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_PROXY, "");   // never the environment's proxy
    }
    if (!s.agent.empty())
        curl_easy_setopt(c, CURLOPT_USERAGENT, to_latin1(s.agent).c_str());

    // Method and body. libcurl's own additions that WinHTTP does not make
    // (a form content type, "Expect", "Accept: */*") are taken out.
    curl_slist* headers = nullptr;
    bool has_content_type = false;
    size_t i = 0;
    while (i < r.header_block.size()) {
        size_t end = r.header_block.find("\r\n", i);
        if (end == std::string::npos)
            end = r.header_block.size();
        std::string line = r.header_block.substr(i, end - i);
        i = end + 2;
        if (line.empty())
            continue;
        size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        if (strncasecmp(name.c_str(), "content-type", 12) == 0 && name.size() == 12)
            has_content_type = true;
        // A header with an empty value goes out as "Name;" (libcurl's form
        // for an empty header); "Name:" alone would remove it.
        if (colon != std::string::npos && line.find_first_not_of(" \t", colon + 1) == std::string::npos)
            line = name + ";";
        headers = curl_slist_append(headers, line.c_str());
    }
    if (r.accept_types.empty()) {
        headers = curl_slist_append(headers, "Accept:");
    } else {
        std::string accept = "Accept: ";
        for (size_t k = 0; k < r.accept_types.size(); ++k)
            accept += (k ? ", " : "") + to_latin1(r.accept_types[k]);
        headers = curl_slist_append(headers, accept.c_str());
    }
    headers = curl_slist_append(headers, "Expect:");
    if (!has_content_type)
        headers = curl_slist_append(headers, "Content-Type:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (r.method == "GET" && r.body.empty()) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (r.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(r.body.size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
        if (r.method != "POST")
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    // Server credentials go to the host, port and scheme they were given for;
    // a redirect elsewhere goes on without them.
    std::string hop_origin = scheme + "://" + host + ":" + port;
    for (char& ch : hop_origin)
        ch = char(std::tolower(static_cast<unsigned char>(ch)));
    if (r.origin.empty())
        r.origin = hop_origin;
    const bool credentials_here = r.auth_target == auth_target_proxy || hop_origin == r.origin;
    std::string user = to_latin1(r.user), password = to_latin1(r.password);
    if (!r.user.empty() && credentials_here) {
        long scheme_bits = r.auth_scheme == auth_scheme_digest ? long(CURLAUTH_DIGEST) : long(CURLAUTH_BASIC);
        if (r.auth_target == auth_target_proxy) {
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, scheme_bits);
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, password.c_str());
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPAUTH, scheme_bits);
            curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
            curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
        }
    }
    const bool secure = scheme == "https";
    if (secure) {
        const uint32_t peer_flags = security_flag_ignore_unknown_ca | security_flag_ignore_cert_date_invalid |
                                    security_flag_ignore_wrong_usage;
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, (r.security_flags & peer_flags) ? 0L : 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST,
                         (r.security_flags & security_flag_ignore_cert_cn_invalid) ? 0L : 2L);
        curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
        if (const std::string roots = trusted_roots(); !roots.empty()) {
            curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_COPY};
            curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, &blob);
        }
    }
    r.response_lines.clear();
    r.interim_statuses.clear();
    r.response_body.clear();
    r.buffered = 0;
    r.read_position = 0;
    r.body_started = false;
    r.paused = false;
    r.transfer_done = false;
    r.transfer_result = CURLE_OK;
    r.status = 0;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collect_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
    // The headers of a proxy's tunnel are no response of the server.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // The Latin-1 copies of the credentials are wiped before they are freed;
    // libcurl keeps its own copies until the transfer ends.
    if (!user.empty()) ::explicit_bzero(user.data(), user.size());
    if (!password.empty()) ::explicit_bzero(password.data(), password.size());
    r.hop_headers = headers;
    r.hop_resolve = resolve;

    // As far as the final response's headers (its first body byte) or the end.
    if (curl_multi_add_handle(r.multi, c) != CURLM_OK) {
        end_transfer(r);
        error = error_winhttp_internal_error;
        return false;
    }
    r.in_multi = true;
    drive(r, [&r] { return r.body_started; });
    if (r.aborted) {
        error = error_winhttp_operation_cancelled;
        before_connect = !r.connected;
        return false;
    }
    const CURLcode result = r.transfer_done ? CURLcode(r.transfer_result) : CURLE_OK;

    curl_off_t connect_time = 0;
    curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
    long connects = 0;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
    error = error_of(result, r, h, connect_time != 0 || connects != 0, before_connect);
    if (before_connect)
        return false;

    if (via_proxy) {
        char* ip = nullptr;
        curl_easy_getinfo(c, CURLINFO_PRIMARY_IP, &ip);
        address = ip ? ip : "";
    }
    r.connected = true;
    notify_text(r, h, callback_status_connected_to_server, address);
    notify(r, h, callback_status_sending_request, nullptr, 0);
    long request_size = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_size);
    notify_number(r, h, callback_status_request_sent, uint32_t(request_size));
    if (secure && !r.have_cert) {
        curl_certinfo* info = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &info) == CURLE_OK && info && info->num_of_certs > 0) {
            for (curl_slist* item = info->certinfo[0]; item; item = item->next) {
                if (std::strncmp(item->data, "Subject:", 8) == 0) {
                    r.cert_subject = from_latin1(item->data + 8);
                    r.have_cert = true;
                    break;
                }
            }
        }
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
    return error == 0;
}

namespace {

// WinHTTP sends the blanks of a request's path and query escaped; the
// URL parser refuses them as they are.
std::string escape_blanks(const std::string& object)
{
    std::string out;
    for (char c : object) {
        if (c == ' ')
            out += "%20";
        else
            out += c;
    }
    return out;
}

}  // namespace

bool send_request(hinternet request, const char16_t* headers, uint32_t headers_length, const void* optional,
                  uint32_t optional_length, uint32_t total_length, uintptr_t context)
{
    uint32_t error = 0;
    auto r = find_request(request, error);
    if (!r)
        return fail(error);
    if (r->state != request_object::stage::fresh)
        return fail(error_winhttp_incorrect_handle_state);
    if (context)
        r->context = context;
    if (headers) {
        std::u16string_view block = headers_length == 0xFFFFFFFF ? std::u16string_view(headers)
                                                                 : std::u16string_view(headers, headers_length);
        r->header_block = to_latin1(block);
    }
    if (optional && optional_length)
        r->body.assign(static_cast<const char*>(optional), optional_length);
    r->method = to_latin1(r->verb);
    r->origin.clear();
    const connection_object& c = *r->connection;
    std::string host = to_latin1(c.server);
    if (host.find(':') != std::string::npos && host.front() != '[')
        host = "[" + host + "]";
    std::string object = escape_blanks(to_latin1(r->object));
    if (object.empty() || object.front() != '/')
        object.insert(object.begin(), '/');
    r->url = std::string((r->flags & flag_secure) ? "https" : "http") + "://" + host + ":" +
             std::to_string(c.port) + object;

    bool before_connect = true;
    bool ok = perform_hop(*r, request, error, before_connect);
    r->state = request_object::stage::sent;
    if (!ok && before_connect) {
        r->state = request_object::stage::fresh;
        return fail(error);
    }
    r->deferred_error = ok ? 0 : error;
    win::set_last_error(0);
    return true;
}

bool receive_response(hinternet request, void* reserved)
{
    uint32_t error = 0;
    auto r = find_request(request, error);
    if (!r)
        return fail(error);
    if (r->state != request_object::stage::sent)
        return fail(error_winhttp_incorrect_handle_state);
    notify(*r, request, callback_status_receiving_response, nullptr, 0);
    if (r->deferred_error)
        return fail(r->deferred_error);
    for (int redirects = 0;; ++redirects) {
        curl_off_t header_size = 0;
        long header_bytes = 0;
        curl_easy_getinfo(r->curl, CURLINFO_HEADER_SIZE, &header_bytes);
        header_size = header_bytes;
        for (uint32_t interim : r->interim_statuses)
            notify_number(*r, request, callback_status_intermediate_response, interim);
        r->interim_statuses.clear();
        notify_number(*r, request, callback_status_response_received, uint32_t(header_size));
        const long st = r->status;
        if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308)
            break;
        if (r->redirect_policy == option_redirect_policy_never)
            break;
        char* target = nullptr;
        curl_easy_getinfo(r->curl, CURLINFO_REDIRECT_URL, &target);
        if (!target)
            break;
        std::string next = target;
        // The default policy: never from a secure page to a plain one.
        if (r->redirect_policy == option_redirect_policy_disallow_https_to_http &&
            r->url.compare(0, 6, "https:") == 0 && next.compare(0, 5, "http:") == 0)
            break;
        if (next.compare(0, 5, "http:") != 0 && next.compare(0, 6, "https:") != 0)
            return fail(error_winhttp_redirect_failed);
        if (redirects == max_redirects)
            return fail(error_winhttp_redirect_failed);
        std::u16string wide = from_latin1(next);
        notify(*r, request, callback_status_redirect, wide.data(), uint32_t(wide.size()));
        r->url = next;
        if (st == 303 || ((st == 301 || st == 302) && r->method == "POST")) {
            r->method = "GET";
            r->body.clear();
        }
        bool before_connect = true;
        if (!perform_hop(*r, request, error, before_connect))
            return fail(error);
        notify(*r, request, callback_status_receiving_response, nullptr, 0);
    }
    if (r->aborted)
        return fail(error_winhttp_operation_cancelled);
    r->state = request_object::stage::received;
    notify(*r, request, callback_status_headers_available, nullptr, 0);
    win::set_last_error(0);
    return true;
}

bool query_data_available(hinternet request, uint32_t* available)
{
    uint32_t error = 0;
    auto r = find_request(request, error);
    if (!r)
        return fail(error);
    if (r->state != request_object::stage::received)
        return fail(error_winhttp_incorrect_handle_state);
    fill(*r);
    if (r->aborted)
        return fail(error_winhttp_operation_cancelled);
    if (r->buffered == 0 && r->transfer_done && r->transfer_result != CURLE_OK) {
        bool before_connect = false;
        return fail(error_of(CURLcode(r->transfer_result), *r, request, true, before_connect));
    }
    size_t left = r->response_body.empty() ? 0 : r->response_body.front().size() - r->read_position;
    if (available)
        *available = uint32_t(std::min<size_t>(left, 65536));
    win::set_last_error(0);
    return true;
}

bool read_data(hinternet request, void* buffer, uint32_t to_read, uint32_t* read)
{
    uint32_t error = 0;
    auto r = find_request(request, error);
    if (!r)
        return fail(error);
    if (r->state != request_object::stage::received)
        return fail(error_winhttp_incorrect_handle_state);
    if (!buffer && to_read)
        return fail(error_invalid_parameter);
    if (to_read)
        fill(*r);
    if (r->aborted)
        return fail(error_winhttp_operation_cancelled);
    size_t n = 0;
    while (n < to_read && !r->response_body.empty()) {
        const std::string& piece = r->response_body.front();
        const size_t take = std::min<size_t>(to_read - n, piece.size() - r->read_position);
        std::memcpy(static_cast<char*>(buffer) + n, piece.data() + r->read_position, take);
        n += take;
        r->read_position += take;
        r->buffered -= take;
        if (r->read_position == piece.size()) {
            r->response_body.pop_front();
            r->read_position = 0;
        }
    }
    if (read)
        *read = uint32_t(n);
    win::set_last_error(0);
    return true;
}

bool query_headers(hinternet request, uint32_t info_level, const char16_t* name, void* buffer,
                   uint32_t* length, uint32_t* index)
{
    uint32_t error = 0;
    auto r = find_request(request, error);
    if (!r)
        return fail(error);
    if (!length)
        return fail(error_invalid_parameter);
    if (r->state != request_object::stage::received)
        return fail(error_winhttp_incorrect_handle_state);
    const uint32_t level = info_level & 0xFFFF;
    const bool as_number = (info_level & query_flag_number) != 0;
    std::u16string text;
    if (level == query_status_code) {
        if (as_number) {
            if (!buffer || *length < 4) {
                *length = 4;
                return fail(error_insufficient_buffer);
            }
            uint32_t v = uint32_t(r->status);
            std::memcpy(buffer, &v, 4);
            *length = 4;
            win::set_last_error(0);
            return true;
        }
        text = from_latin1(std::to_string(r->status));
    } else if (level == query_raw_headers_crlf) {
        for (const std::string& line : r->response_lines)
            text += from_latin1(line) + u"\r\n";
        text += u"\r\n";
    } else {
        return fail(error_winhttp_header_not_found);
    }
    const uint32_t needed = uint32_t((text.size() + 1) * sizeof(char16_t));
    if (!buffer || *length < needed) {
        *length = needed;
        return fail(error_insufficient_buffer);
    }
    std::memcpy(buffer, text.c_str(), needed);
    *length = needed - sizeof(char16_t);
    win::set_last_error(0);
    return true;
}

}  // namespace winhttp
