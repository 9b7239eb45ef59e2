// mini_http_server.cpp: start and stop, the receive loop, request processing
// and the responses of the embedded HTTP server.
#include "common/http_server/mini_http_server.h"

#if !KORVALUNE_KERNEL
#include <cstring>

#include <netinet/in.h>

#include "common/file/files.h"
#include "common/format/format.h"
#include "common/http_server/http_text.h"
#include "common/http_server/url_path.h"
#include "common/http_server/wfirewall_vista.h"
#include "common/registry/winreg_key.h"
#include "common/security/impersonation.h"
#include "common/security/secret_wipe.h"
#include "common/strutil/compare.h"
#include "common/strutil/path.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/url/url_text.h"
#include "platform/win32/file/file.h"
#include "platform/win32/security/accounts.h"
#include "platform/win32/sync/time.h"

namespace cl {

namespace {

// Serves HTTP through the HTTP Server API. Starting opens a request queue, registers the root
// URLs, tries to open the firewall port and hands a receive loop to the pool. The loop passes
// complete requests, with their buffers, to pool jobs that match the path to a root, validate it,
// authenticate, read a POST body and let the handler or a file answer. The state of a request
// travels in a req_params, from which the send methods build headers and body. Stopping closes the
// queue and waits for the loop; the destructor ends the pool before it clears the handle.
constexpr const char16_t* firewall_rule_name = u"Korvalune HTTP mini-server";
constexpr uint32_t all_profiles = 7;

std::string header_of(const http_api::http_request_v2& r, http_api::header_id id)
{
    const http_api::known_header& h = r.headers.known_headers[id];
    // A missing header and an empty one both come out as an empty string, so callers cannot tell
    // them apart.
    return h.raw_value ? std::string(h.raw_value, h.raw_value_length) : std::string();
}

std::u16string wide_field(const char16_t* text, uint16_t bytes)
{
    // The API gives these lengths in bytes, not characters: 10 bytes are 5 UTF-16 units.
    return text ? std::u16string(text, bytes / 2) : std::u16string();
}

// 127.0.0.1, ::1, or the address the request came in on.
bool is_local_request(const http_api::http_request_v2& r)
{
    const sockaddr* remote = r.address.remote_address;
    const sockaddr* local = r.address.local_address;
    // Without a remote address the request counts as not local, so it does not get the exemption
    // from authentication.
    if (!remote) return false;
    if (remote->sa_family == AF_INET) {
        const auto* a = reinterpret_cast<const sockaddr_in*>(remote);
        if (ntohl(a->sin_addr.s_addr) == INADDR_LOOPBACK) return true;
        // A client on this machine that uses the machine's own network address has the same
        // address at both ends of the connection.
        return local && local->sa_family == AF_INET &&
               std::memcmp(&a->sin_addr, &reinterpret_cast<const sockaddr_in*>(local)->sin_addr, 4) == 0;
    }
    if (remote->sa_family == AF_INET6) {
        const auto* a = reinterpret_cast<const sockaddr_in6*>(remote);
        if (IN6_IS_ADDR_LOOPBACK(&a->sin6_addr)) return true;
        return local && local->sa_family == AF_INET6 &&
               std::memcmp(&a->sin6_addr, &reinterpret_cast<const sockaddr_in6*>(local)->sin6_addr, 16) == 0;
    }
    return false;
}

std::string expires_text()
{
    // The names are fixed English because HTTP dates do not follow the system's language.
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    win::filetime ft;
    win::get_system_time_as_file_time(&ft);
    uint64_t t = (uint64_t(ft.high_date_time) << 32) | ft.low_date_time;
    // Moves the time one day ahead in 100 ns ticks. The sum is made in 64 bits so that a carry out
    // of the low half reaches the high half.
    t += uint64_t(86'400) * 10'000'000;
    ft.low_date_time = uint32_t(t);
    ft.high_date_time = uint32_t(t >> 32);
    win::systemtime st;
    if (!win::file_time_to_system_time(&ft, &st)) return std::string();
    // Months count from 1 and the table from 0: month 1 gives (1 + 11) % 12 = 0, month 12 gives
    // 11. The remainders also keep odd values inside the tables.
    return format("%?, %02d %? %? %02d:%02d:%02d GMT", days[st.day_of_week % 7], st.day,
                  months[(st.month + 11) % 12], st.year, st.hour, st.minute, st.second);
}

}  // namespace

mini_http_server::mini_http_server()
{
    init_mime_types();
}

mini_http_server::~mini_http_server()
{
    // Pool jobs use the queue handle and auth, so they must have ended before either is cleared.
    pool.stop_all();
    queue = nullptr;
    auth.reset();
}

void mini_http_server::init_mime_types()
{
    // Keys are extensions without the dot, as send_file looks them up; an extension missing here
    // is looked up in the registry there.
    mime_types = {
        {u"js", "text/javascript"}, {u"json", "application/json"}, {u"htm", "text/html"},
        {u"html", "text/html"},     {u"css", "text/css"},          {u"txt", "text/plain"},
        {u"xml", "application/xml"}, {u"png", "image/png"},        {u"bmp", "image/bmp"},
        {u"jpg", "image/jpeg"},     {u"jpeg", "image/jpeg"},       {u"gif", "image/gif"},
        {u"ico", "image/x-icon"},   {u"mp3", "audio/mpeg"},        {u"wma", "audio/x-ms-wma"},
        {u"wav", "audio/x-wav"},    {u"wmv", "video/x-ms-wmv"},    {u"avi", "video/x-msvideo"},
        {u"mp4", "video/mp4"},      {u"flv", "video/x-flv"},       {u"pdf", "application/pdf"},
        {u"ogg", "audio/ogg"},      {u"svg", "image/svg+xml"},
    };
}

std::u16string mini_http_server::root_url(const std::u16string& root) const
{
    std::u16string url = u"http://" + host + u":";
    for (char c : std::to_string(port)) url += char16_t(c);
    return url + root;
}

bool mini_http_server::start()
{
    if (http_api::http_initialize({1, 0}, http_api::initialize_server | http_api::initialize_config, nullptr) !=
        http_api::no_error)
        return false;
    http_api::service_config_timeout_set idle{http_api::timeout_key::idle_connection, 300};
    // The result is not looked at, so the server starts even if the idle timeout could not be set.
    http_api::http_set_service_configuration(nullptr, http_api::service_config::timeout, &idle, sizeof idle,
                                             nullptr);
    // A failure after this point leaves the API initialized and the queue open; stop releases
    // both, also after a start that got only this far.
    if (http_api::http_create_http_handle(&queue, 0) != http_api::no_error) {
        // Keeps stop from treating a queue that was not created as one to close.
        queue = nullptr;
        return false;
    }
    // To the HTTP Server API "+" means every host name on this port.
    if (host.empty()) host.assign(1, u'+');
    // The roots are changed in place because stop and process_request use the same strings: "app"
    // becomes "/app/". The closing slash keeps "/apple" from matching the root "/app/".
    for (std::u16string& root : roots) {
        if (root.empty()) root.assign(1, u'/');
        if (root.front() != u'/') root.insert(root.begin(), u'/');
        if (root.back() != u'/') root += u'/';
        if (http_api::http_add_url(queue, root_url(root).c_str(), nullptr) != http_api::no_error) return false;
    }
    if (site_root_redirect && !roots.empty() &&
        http_api::http_add_url(queue, root_url(u"/").c_str(), nullptr) != http_api::no_error)
        return false;
    stopping = false;
    {
        wfirewall_vista firewall;
        // Whether the rule could be added does not matter to the start; the server runs either
        // way.
        if (firewall.init(all_profiles) && firewall.is_enabled())
            firewall.add_port(uint16_t(port), true, firewall_rule_name);
    }
    loop_started = true;
    loop_done.reset();   // the loop resets it too; stop must not find a stale signal
    if (!pool.run([this] { receive_loop(); })) {
        // Taken back so that stop does not wait forever for a signal from a loop that never ran.
        loop_started = false;
        return false;
    }
    return true;
}

void mini_http_server::stop()
{
    // The handle keeps its value: request workers may still use it (their
    // calls fail on the closed queue); it is cleared only once the pool has
    // ended them.
    if (queue && !queue_closed) {
        // Set before the queue is closed, so that the loop and jobs still reading a body see it
        // when their calls fail.
        stopping = true;
        if (site_root_redirect && !roots.empty()) http_api::http_remove_url(queue, root_url(u"/").c_str());
        for (auto it = roots.rbegin(); it != roots.rend(); ++it)
            http_api::http_remove_url(queue, root_url(*it).c_str());
        http_api::http_close_queue(queue);
        queue_closed = true;
        // The loop must be out of the queue before the API is terminated below. A start that
        // failed before the loop has nothing to wait for.
        if (loop_started) loop_done.wait_ms(infinite_ms);
    }
    http_api::http_terminate(http_api::initialize_server | http_api::initialize_config, nullptr);
    // Only the server's own rule goes: a rule of the user's that covers the
    // port (and kept the server from adding one) stays.
    wfirewall_vista firewall;
    if (firewall.init(all_profiles)) {
        // The name must come out the same as when the rule was added, so the port must not change
        // while the server runs: port 8080 ends the name in " TCP 8080".
        std::u16string own = std::u16string(firewall_rule_name) + u" TCP ";
        for (char c : std::to_string(port)) own += char16_t(c);
        firewall.remove_rule_by_name(own);
    }
}

void mini_http_server::receive_loop()
{
    loop_done.reset();
    while (!stopping) {
        // A new buffer for each turn, because the pool job still reads the last one while the loop
        // receives again. 64-bit elements align it for the request structure, and the extra
        // element covers the division's remainder: 100 bytes need 13 elements, 104 bytes.
        std::shared_ptr<uint64_t[]> buffer(new uint64_t[request_buffer_size / 8 + 1]);
        auto* request = reinterpret_cast<http_api::http_request_v2*>(buffer.get());
        uint32_t received = 0;
        const uint32_t result =
            http_api::http_receive_http_request(queue, 0, 0, request, request_buffer_size, &received, nullptr);
        if (result == http_api::no_error) {
            // The lambda's copy of the pointer keeps the buffer alive until the job has finished.
            pool.run([this, buffer] { process_request(buffer); });
        } else if (result == http_api::error_more_data) {
            // Headers beyond the buffer: only the id is known, so the request
            // is answered here instead of being processed half read.
            req_params params;
            params.request = request;
            answer_text(params, 400, http_status_text(400));
        } else if (result == http_api::error_operation_aborted || result == http_api::error_invalid_handle) {
            break;   // the queue is closed
        }
    }
    // Releases stop, which waits for this; the loop does not touch the queue after it.
    loop_done.set();
}

void mini_http_server::parse_query(std::string_view query, req_params& params)
{
    parse_query_text(query, params.query);
}

void mini_http_server::answer_text(req_params& params, int32_t status, const char* body)
{
    // An error says how this request fared now (a password missing, a file
    // not there yet): a cache must not answer a later request with it.
    params.cacheable = false;
    params.status = status;
    params.body = body;
    send_body(params);
}

void mini_http_server::process_request(std::shared_ptr<uint64_t[]> buffer)
{
    // The request and the pointers inside it refer to the buffer, so nothing taken from it by
    // pointer, params.request included, may outlive this call.
    const auto& request = *reinterpret_cast<const http_api::http_request_v2*>(buffer.get());
    user_impersonation impersonation;
    if (impersonate) user_impersonation_begin(impersonation, u"", u"", win::logon32_logon_interactive);

    req_params params;
    params.request = &request;
    params.host = header_of(request, http_api::header_host);

    std::u16string query = wide_field(request.cooked.query_string, request.cooked.query_string_length);
    // The API's query text begins with its question mark, which would otherwise become part of the
    // first name.
    if (!query.empty() && query.front() == u'?') query.erase(0, 1);
    parse_query(to_multibyte(query), params);

    const std::u16string cooked_path = wide_field(request.cooked.abs_path, request.cooked.abs_path_length);
    std::u16string path = decode_url_path(to_utf8(cooked_path));
    // The site's root leads to the first root: what a user who opens the
    // server's address wants is its pages.
    if (site_root_redirect && !roots.empty() && cooked_path == u"/") {
        params.location = to_utf8(roots.front());
        return answer_text(params, 302, http_status_text(302));
    }

    bool matched = false;
    for (const std::u16string& r : roots) {
        // The decoded path has backslashes, so a copy of the root is converted before the two are
        // compared.
        std::u16string root = r;
        for (char16_t& c : root)
            if (c == u'/') c = u'\\';
        // Compares over the shorter length, so that "\app" without its last separator still
        // matches the root "\app\" and leaves an empty path for the index page. The first match
        // wins: a root must stand before a shorter one that is its prefix.
        const std::size_t n = std::min(root.size(), path.size());
        if (path.compare(0, n, root, 0, n) == 0) {
            path.erase(0, n);
            matched = true;
            break;
        }
    }
    if (!matched) {
        // Only the site's root registration brings such a path here.
        if (site_root_redirect) return answer_text(params, 404, "Not Found");
        return answer_text(params, 400, http_status_text(400));
    }
    if (path.empty()) {
        if (index_page.empty()) return answer_text(params, 400, http_status_text(400));
        path = index_page;
    }

    // The match removed the root with its closing separator, so files_root has to end in one
    // itself. Validation covers the joined path, index page included, before the handler or a file
    // sees it.
    const std::u16string local = files_root + path;
    if (!validate_local_path(local)) return answer_text(params, 403, http_status_text(403));
    // Starts one character early to keep the separator: with files_root "C:\www\" the file
    // "C:\www\a\b.htm" becomes "/a/b.htm". An empty files_root is handled apart because its size
    // less 1 would wrap.
    params.path = files_root.empty() ? local : local.substr(files_root.size() - 1);
    for (char16_t& c : params.path)
        if (c == u'\\') c = u'/';

    const bool local_request = is_local_request(request);
    params.local = local_request;
    const std::string verb = http_verb_text(request);

    // Requests from this machine skip authentication unless auth_local is set.
    if (auth && (!local_request || auth_local)) {
        auth_request check;
        secret_guard<std::string> wipe(check.password);   // this copy of the password dies with the check
        {
            // before_auth may change the settings, so the call and the copy share one lock and no
            // other request copies them half changed. The callback must not take settings_lock
            // itself, since a std::mutex cannot be locked twice by one thread.
            std::lock_guard<std::mutex> guard(settings_lock);
            if (before_auth) before_auth(*this);
            check = auth_settings;
        }
        // The copy above overwrites the whole structure, so the request's own fields are filled in
        // after it.
        check.method = verb;
        check.authorization = header_of(request, http_api::header_authorization);
        check.uri = url_escape(to_utf8(params.path));
        // The raw target goes in unchanged because a Digest client hashes the URI as it sent it;
        // the escaped path above serves as the challenge's domain.
        if (request.raw_url) check.request_uri.assign(request.raw_url, request.raw_url_length);
        if (!auth->check(check, params.auth_info)) {
            // Without Digest the check gives no challenge; a Basic one lets
            // a browser ask for the password instead of showing the 401.
            if (params.auth_info.empty() && (check.schemes & auth_scheme_basic))
                auth->challenge(params.auth_info, auth_scheme_basic, check, false);
            return answer_text(params, 401, "You need authentication for this request");
        }
        params.authenticated = true;
    }

    std::string body;
    if (verb == "POST") {
        const std::string encoding = header_of(request, http_api::header_content_encoding);
        // "identity" means no encoding; a body in another encoding would reach the handler
        // undecoded, so it is refused.
        if (!encoding.empty() && !(encoding.size() == 8 && strnicmp_len(encoding.data(), 8, "identity", 8) == 0))
            return answer_text(params, 501, "Unimplemented");
        if (!header_of(request, http_api::header_content_range).empty())
            return answer_text(params, 501, "Unimplemented");
        // Without this flag there is nothing left to read and the handler gets an empty body.
        if (request.flags & http_api::request_flag_more_entity_body_exists) {
            // A declared length over the limit is refused before anything is read.
            const std::string declared = header_of(request, http_api::header_content_length);
            // The digit test keeps stoll from throwing on other text, and 18 digits stay below the
            // 64-bit limit of about 9.2e18. A length that fails these tests is not refused here;
            // the loop below counts the bytes that really arrive.
            const bool too_long_declared =
                !declared.empty() && declared.size() <= 18 &&
                declared.find_first_not_of("0123456789") == std::string::npos &&
                std::stoll(declared) > int64_t(max_body);
            bool too_long = too_long_declared, complete = false;
            std::string piece(body_piece, '\0');
            while (!too_long && !stopping) {
                uint32_t got = 0;
                const uint32_t result = http_api::http_receive_request_entity_body(queue, request.id, 0, piece.data(),
                                                                                   body_piece, &got, nullptr);
                if (result == http_api::error_handle_eof) {
                    complete = true;
                    break;
                }
                // Another error leaves complete false, which ends in the 400 below.
                if (result != http_api::no_error) break;
                body.append(piece.data(), got);
                // Checked after each piece, so memory use passes the limit by one piece at most. A
                // body of exactly max_body bytes is accepted, and a negative limit counts as 0.
                too_long = body.size() > std::size_t(std::max(max_body, 0));
            }
            // A body cut at the limit is not the client's body: nothing is
            // handed on.
            if (too_long) return answer_text(params, 413, http_status_text(413));
            // Nor is one that ended before its end (the client went, or the
            // server stops): the request ends here without the handler.
            if (!complete) return answer_text(params, 400, http_status_text(400));
        }
    }

    // The handler comes first and may answer for a path that also exists as a file; when it
    // returns false the file is tried.
    if (handler && handler(params, body)) {
        if (params.status == 0) params.status = 200;   // a handler may refuse (403) with a body
        send_body(params);
    } else if (file_exists(local)) {
        send_file(params, local);
    } else {
        answer_text(params, 404, "Not Found");
    }
}

void mini_http_server::send_headers(req_params& params)
{
    using namespace http_api;
    // The response stores pointers, not copies, so the strings set below have to live until the
    // send at the end. That is why they are named locals, statics or fields of params.
    http_response_v1 response;
    response.status_code = uint16_t(params.status);
    const char* reason = http_status_text(params.status);
    response.reason = reason;
    response.reason_length = uint16_t(std::strlen(reason));
    auto set = [&](uint32_t id, const std::string& value) {
        response.headers.known_headers[id].raw_value = value.c_str();
        // The length field has 16 bits, so a longer value is cut at 65535 instead of wrapping to a
        // wrong length.
        response.headers.known_headers[id].raw_value_length = uint16_t(std::min<std::size_t>(value.size(), 0xFFFF));
    };
    set(header_content_type, params.content_type);
    if (!params.location.empty()) set(header_location, params.location);
    // Declared outside the branch that uses it, or the stored pointer would dangle by the time of
    // the send.
    const std::string expires = params.cacheable ? expires_text() : std::string();
    static const std::string no_cache = "no-cache, no-store, must-revalidate, max-age=0";
    static const std::string pragma = "no-cache";
    if (params.cacheable) {
        set(header_expires, expires);
    } else {
        set(header_cache_control, no_cache);
        set(header_pragma, pragma);
    }
    // The caller must have set content_length already; send_body and send_file both do so before
    // they come here.
    const std::string length = std::to_string(params.content_length);
    set(header_content_length, length);
    unknown_header info;
    static const char info_name[] = "Authentication-Info";
    // The same field holds a challenge after a refused check and the authentication information
    // after a passed one; the status decides which header carries it.
    if (params.status == 401) {
        set(header_www_authenticate, params.auth_info);
    } else if (!params.auth_info.empty()) {
        info.name = info_name;
        info.name_length = uint16_t(sizeof info_name - 1);
        info.raw_value = params.auth_info.c_str();
        info.raw_value_length = uint16_t(std::min<std::size_t>(params.auth_info.size(), 0xFFFF));
        response.headers.unknown_headers = &info;
        response.headers.unknown_header_count = 1;
    }
    uint32_t sent = 0;
    // The more-data flag announces a body, so a call that sends the entity has to follow. Without
    // a request the id is 0.
    http_send_http_response(queue, params.request ? params.request->id : 0,
                            send_response_flag_more_data | send_response_flag_buffer_data, &response, nullptr,
                            &sent, nullptr, 0, nullptr, nullptr);
}

uint32_t mini_http_server::send_body(req_params& params)
{
    params.content_length = uint32_t(params.body.size());
    send_headers(params);
    http_api::data_chunk chunk;
    chunk.type = http_api::chunk_type::from_memory;
    chunk.buffer = params.body.data();
    chunk.buffer_length = uint32_t(params.body.size());
    uint32_t sent = 0;
    // Leaves out the more-data flag, which completes the response. The call is needed for an empty
    // body too, since the headers have announced more.
    return http_api::http_send_response_entity_body(queue, params.request ? params.request->id : 0,
                                                    http_api::send_response_flag_buffer_data, 1, &chunk, &sent,
                                                    nullptr, 0, nullptr, nullptr);
}

void mini_http_server::send_file(req_params& params, const std::u16string& path)
{
    // Sharing for writing lets a file be served while another program has it open to write.
    win::handle file = win::create_file_w(path.c_str(), win::generic_read, win::file_share_read | win::file_share_write,
                                          nullptr, win::open_existing, win::file_flag_backup_semantics, nullptr);
    if (file == win::invalid_handle_value || !file) {
        answer_text(params, 404, "Not Found");   // it went away or cannot be opened
        return;
    }
    int64_t size = 0;
    if (win::get_file_size_ex(file, &size)) params.content_length = uint32_t(size);

    const std::u16string ext = path_ext(path);
    std::string type;
    // The type comes from the table, then from the registry's entry for the extension, then from
    // the extension itself: "abc" gives "application/x-abc". An empty type in the table counts as
    // missing.
    if (auto it = mime_types.find(ext); it != mime_types.end() && !it->second.empty()) {
        type = it->second;
    } else {
        winreg_key key;
        std::u16string value;
        if (winreg_open(key, (u"." + ext).c_str(), win::hkey_classes_root, win::key_query_value) &&
            winreg_query_string(key, u"Content Type", value) && !value.empty())
            type = to_multibyte(value);
        else
            type = "application/x-" + to_multibyte(ext);
    }
    params.status = 200;
    params.content_type = type;
    // Makes send_headers write an Expires one day ahead instead of the no-cache headers.
    params.cacheable = true;
    send_headers(params);
    http_api::data_chunk chunk;
    chunk.type = http_api::chunk_type::from_file_handle;
    chunk.file = file;
    chunk.starting_offset = 0;
    // The same number as in the Content-Length header, so a file that grows in the meantime does
    // not send more than was announced.
    chunk.length = params.content_length;
    uint32_t sent = 0;
    http_api::http_send_response_entity_body(queue, params.request ? params.request->id : 0,
                                             http_api::send_response_flag_buffer_data, 1, &chunk, &sent, nullptr, 0,
                                             nullptr, nullptr);
    // Closed after the send has returned, because the chunk refers to the file by this handle.
    win::close_handle(file);
}

}  // namespace cl
#endif
