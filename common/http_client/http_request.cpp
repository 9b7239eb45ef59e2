// http_request.cpp: one HTTP exchange over WinHTTP: the URL split, the two
// attempts (without, then with the user's proxy), the request with its
// headers and body, and the response read back into the object.
#include "common/http_client/http_request.h"

#include <thread>

#include "common/errtext/error_text.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

// Tests the six ASCII blanks only and does not depend on the locale; a no-break space, for
// instance, is kept as text.
bool is_space(char16_t c)
{
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\v' || c == u'\f' || c == u'\r';
}

// The result is a view into the same characters, so their owner must outlive it. A string of
// nothing but blanks gives an empty view.
std::u16string_view trim(std::u16string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

http_request::http_request() = default;

// Clears results only. The method, headers, body, credentials and bounds stay as the caller set
// them, so one object can run several exchanges in turn.
void http_request::reset_response()
{
    log.clear();
    abort_reason.clear();
    response.clear();
    response_headers.clear();
    server_address.clear();
    error_code = 0;
    status = -1;
    closing_handle = nullptr;
}

void http_request::split_url(url_parts& out, std::u16string_view url)
{
    std::u16string_view rest = url;
    size_t sep = url.size() >= 3 ? url.find(u"://") : std::u16string_view::npos;
    if (sep != std::u16string_view::npos) {
        out.scheme = url.substr(0, sep);
        rest = url.substr(sep + 3);
    } else {
        out.scheme = u"http";
    }
    size_t slash = rest.find(u'/');
    if (slash != std::u16string_view::npos) {
        out.host = rest.substr(0, slash);
        out.path = rest.substr(slash);
    } else {
        out.host = rest;
        out.path = u"/";
    }
    out.port = 80;
    size_t colon = out.host.find(u':');
    if (colon != std::u16string::npos) {
        // The number is read before the host is cut at the colon, because the view points into the
        // host string. A port in the URL wins over the default of the scheme.
        out.port = wsv_to_int(std::u16string_view(out.host).substr(colon + 1), false);
        out.host.resize(colon);
    } else if (out.scheme == u"https") {
        out.port = 443;
    }
}

// The exchange runs on the calling thread while a second thread watches the bounds. Both use this
// object's state, so the watcher is joined before the status is returned.
int32_t http_request::execute(const std::u16string& url)
{
    reset_response();
    {
        std::lock_guard<std::mutex> g(cancel_lock);
        // Cleared before the watcher starts, so only a cancel that comes after this point ends the
        // exchange.
        cancelled = timed_out = false;
        live_request = nullptr;
    }
    // A watcher ends the exchange when its time is up or its cancel event
    // comes: the calls of an attempt block on the network, a slow peer
    // may keep them going without end.
    if (bounds.cancel && bounds.cancel->wait_ms(0)) {
        // Ended before it began: nothing is asked.
        abort_reason = "cancelled";
        error_code = winhttp::error_winhttp_operation_cancelled;
        return status;
    }
    // The limit spans both attempts together, not each one. With 0 in the bounds it is 300000 ms,
    // five minutes.
    const uint32_t limit = bounds.time_limit ? bounds.time_limit : default_time_limit;
    event done;
    std::thread watcher([this, &done, limit] {
        // The done event stands first because the wait reports the lowest signalled index: an
        // exchange that finished just as the cancel event came is left alone. Without a cancel
        // event only the first handle is waited for.
        const win::handle waits[2] = {done.handle(), bounds.cancel ? bounds.cancel->handle() : nullptr};
        const uint32_t r = win::wait_for_multiple_objects(bounds.cancel ? 2 : 1, waits, false, limit);
        if (r == win::wait_object_0)
            return;
        {
            std::lock_guard<std::mutex> g(cancel_lock);
            // Index 1 is the cancel event; any other result here, a failed wait included, counts
            // as time up. The flag is set before cancel() so that whoever sees cancelled also sees
            // the right reason.
            timed_out = r != win::wait_object_0 + 1;
        }
        cancel();
    });
    exchange(url);
    // Wakes the watcher early. The join after it is needed because the watcher holds references to
    // done and to this object, and may be inside cancel() at this moment.
    done.set();
    watcher.join();
    return status;
}

// A first attempt that succeeds leaves error_code at the 0 that reset_response set. Otherwise the
// same URL parts are sent again over a session with the user's proxy settings.
void http_request::exchange(const std::u16string& url)
{
    url_parts parts;
    split_url(parts, url);
    const bool secure = parts.scheme == u"https";
    const auto port = uint16_t(parts.port);
    if (send_request(parts.host, parts.path, port, secure, false, url))
        return;
    // Read at once, before formatting and logging can change the thread's last error, which
    // send_request sets as its final step.
    error_code = win::get_last_error();
    append_log(format(u"http request (no proxy) error %?, %? [abort reason: %?]\n", error_code,
                      system_error_text(error_code, error_kind_winhttp), abort_reason));
    {
        // An exchange that was ended, or answered with a redirect it must
        // not follow, is not tried again through a proxy.
        std::lock_guard<std::mutex> g(cancel_lock);
        // Other failures do lead to the second attempt, among them a body longer than
        // max_response.
        if (cancelled || error_code == winhttp::error_winhttp_redirect_failed)
            return;
    }
    if (send_request(parts.host, parts.path, port, secure, true, url)) {
        // Drops the code that the failed first attempt recorded.
        error_code = 0;
        return;
    }
    error_code = win::get_last_error();
    append_log(format(u"http request (with proxy) error %?, %? [abort reason: %?]\n", error_code,
                      system_error_text(error_code, error_kind_winhttp), abort_reason));
}

// Closing the request handle makes a WinHTTP call that is blocked on it return with an error, so
// the attempt gets to its clean-up. When no request is open yet, the flag alone is enough:
// track_request refuses the next one.
void http_request::cancel()
{
    std::lock_guard<std::mutex> g(cancel_lock);
    cancelled = true;
    if (live_request) {
        winhttp::close_handle(live_request);
        // Set to null under the lock so that close_request does not close the same handle a second
        // time.
        live_request = nullptr;
    }
}

// The flag is tested and the handle stored under one lock, so a cancel either finds the handle or
// is noticed here. On false the handle is already closed and the caller must not use it.
bool http_request::track_request(winhttp::hinternet request)
{
    std::lock_guard<std::mutex> g(cancel_lock);
    if (cancelled) {
        winhttp::close_handle(request);
        return false;
    }
    live_request = request;
    return true;
}

void http_request::close_request()
{
    std::lock_guard<std::mutex> g(cancel_lock);
    if (live_request) {
        winhttp::close_handle(live_request);
        live_request = nullptr;
    }
}

bool http_request::attach_session()
{
    // The option takes the address of a pointer-sized value. WinHTTP hands that value back to the
    // callback as its context, and handles opened under the session inherit it.
    auto self = reinterpret_cast<uintptr_t>(this);
    if (winhttp::set_option(session, winhttp::option_context_value, &self, sizeof self) &&
        winhttp::set_status_callback(session, winhttp_status_callback, winhttp::callback_flag_all_notifications,
                                     0) != winhttp::invalid_status_callback)
        return true;
    // Without the callback no closing notification would come to wait for:
    // the session is closed at once and the attempt fails.
    const uint32_t error = win::get_last_error();
    winhttp::set_status_callback(session, nullptr, 0, 0);
    winhttp::close_handle(session);
    session = nullptr;
    // Restores the cause of the failure after the clean-up calls, for exchange to record.
    win::set_last_error(error);
    return false;
}

std::vector<const char16_t*> http_request::accept_header()
{
    auto it = headers.find("Accept");
    if (it != headers.end()) {
        accept_types.clear();
        std::u16string_view value = it->second;
        while (true) {
            size_t comma = value.find(u',');
            // For the last item comma is npos, and substr then takes all that remains.
            std::u16string_view item = trim(value.substr(0, comma));
            if (!item.empty())
                accept_types.emplace_back(item);
            if (comma == std::u16string_view::npos)
                break;
            value.remove_prefix(comma + 1);
        }
    }
    // The pointers are collected only after the last string is added, since a growing vector moves
    // its strings and would leave earlier pointers dangling.
    std::vector<const char16_t*> list;
    list.reserve(accept_types.size() + 1);
    for (const std::u16string& t : accept_types)
        list.push_back(t.c_str());
    list.push_back(nullptr);
    return list;
}

void http_request::read_response_headers(winhttp::hinternet request)
{
    // The first query passes no buffer and is expected to fail; it only reports the size needed,
    // in bytes.
    uint32_t size = 0;
    winhttp::query_headers(request, winhttp::query_raw_headers_crlf, nullptr, nullptr, &size, nullptr);
    if (size == 0)
        return;
    // Sizes are in bytes and a char16_t has two. For 40 characters the first query reports 82 with
    // the terminator, the buffer gets 42 places, and the second query sets size to 80, so the
    // resize below keeps exactly the 40.
    std::u16string raw(size / 2 + 1, u'\0');
    if (!winhttp::query_headers(request, winhttp::query_raw_headers_crlf, nullptr, raw.data(), &size, nullptr))
        return;
    raw.resize(size / 2);
    std::u16string text;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == u'\r' && i + 1 < raw.size() && raw[i + 1] == u'\n')
            continue;   // "\r\n" becomes "\n"
        text += raw[i];
    }
    std::u16string_view rest = text;
    while (!rest.empty()) {
        size_t lf = rest.find(u'\n');
        std::u16string_view line = trim(rest.substr(0, lf));
        rest = lf == std::u16string_view::npos ? std::u16string_view() : rest.substr(lf + 1);
        if (line.empty())
            continue;
        // A line without a colon is stored whole as a name with an empty value; the status line,
        // such as "HTTP/1.1 200 OK", goes into the map this way.
        std::u16string_view name = line, value;
        size_t colon = line.find(u':');
        if (colon != std::u16string_view::npos) {
            name = trim(line.substr(0, colon));
            value = line.substr(colon + 1);
            while (!value.empty() && is_space(value.front()))
                value.remove_prefix(1);
        }
        // The first of several equal headers wins.
        response_headers.emplace(to_multibyte(cp_acp, std::u16string(name)), std::u16string(value));
    }
}

// Makes one attempt and leaves session null on every way out. It returns true only when the whole
// body was read and accepted; otherwise the thread's last error tells why.
bool http_request::send_request(const std::u16string& host, const std::u16string& path, uint16_t port, bool secure,
                                bool use_proxy, const std::u16string& url)
{
    if (use_proxy) {
        if (!open_proxy(url))
            return false;
    } else {
        // This access type takes WinHTTP's own default proxy configuration, which is separate from
        // the user's settings that open_proxy reads.
        session = winhttp::open(user_agent.c_str(), winhttp::access_type_default_proxy, nullptr, nullptr, 0);
        if (!session || !attach_session())
            return false;
    }
    redirect_url.clear();
    // Set on the session before connecting, so that the handles created from it inherit the limit.
    if (connect_timeout != 0)
        winhttp::set_option(session, winhttp::option_connect_timeout, &connect_timeout, sizeof connect_timeout);
    append_log(format(u"Connecting to %?, port %?%?\n", host, port, secure ? u" (secure)" : u""));

    bool ok = false;
    winhttp::hinternet request = nullptr;
    winhttp::hinternet connection = winhttp::connect(session, host.c_str(), port, 0);
    if (!connection) {
        abort_reason = "connection == NULL";
    } else {
        append_log(format(u"Requesting %?\n", path));
        {
            // The list has to live until open_request returns, as only raw pointers are passed;
            // the block ends its life right after.
            std::vector<const char16_t*> accept = accept_header();
            request = winhttp::open_request(connection, method.c_str(), path.c_str(), nullptr, nullptr,
                                            accept.data(),
                                            winhttp::flag_refresh | (secure ? winhttp::flag_secure : 0));
        }
        if (!request) {
            abort_reason = "request == NULL";
        } else if (!track_request(request)) {
            // track_request has closed the handle, so null tells the clean-up that nothing is left
            // to close.
            request = nullptr;
            abort_reason = "cancelled";
            win::set_last_error(winhttp::error_winhttp_operation_cancelled);
        } else {
            // With this policy WinHTTP hands a redirect back as an ordinary response, which the
            // status test further down then turns into a failure.
            if (!bounds.follow_redirects) {
                const uint32_t never = winhttp::option_redirect_policy_never;
                winhttp::set_option(request, winhttp::option_redirect_policy, &never, sizeof never);
            }
            if (!user.empty())
                winhttp::set_credentials(
                    request, auth_proxy ? winhttp::auth_target_proxy : winhttp::auth_target_server,
                    auth_digest ? winhttp::auth_scheme_digest : winhttp::auth_scheme_basic, user.c_str(),
                    password.c_str(), nullptr);
            if (ignore_cert_errors) {
                const uint32_t flags = 0x3300;
                winhttp::set_option(request, winhttp::option_security_flags, &flags, sizeof flags);
            }
            std::u16string block;
            // "Accept" has already gone to open_request as a list, and names starting with "__"
            // are not sent. The rest are joined as "name: value" lines, each ended by "\r\n".
            for (const auto& [name, value] : headers) {
                if (name == "Accept" || name.compare(0, 2, "__") == 0)
                    continue;
                block += to_wide(cp_acp, name);
                block += u": ";
                block += value;
                block += u"\r\n";
            }
            // The length 0xFFFFFFFF makes WinHTTP measure the null-terminated header block itself.
            // The whole body is handed over here with equal part and total lengths, so no separate
            // write follows; as a member it stays in place while the request needs it.
            if (!winhttp::send_request(request, block.empty() ? nullptr : block.c_str(),
                                       block.empty() ? 0 : 0xFFFFFFFF, body.empty() ? nullptr : body.data(),
                                       uint32_t(body.size()), uint32_t(body.size()),
                                       reinterpret_cast<uintptr_t>(this))) {
                abort_reason = format("WinHttpSendRequest error %u", win::get_last_error());
            } else if (secure && !do_cert_check(request)) {
                abort_reason = "WinHttp terminated";
                // No call failed: the attempt records the code of a server
                // certificate that is not accepted.
                win::set_last_error(winhttp::error_winhttp_secure_failure);
            } else if (!winhttp::receive_response(request, nullptr)) {
                abort_reason = format("WinHttpReceiveResponse error %u", win::get_last_error());
            } else {
                bool too_long = false;
                // The body comes as it is read: a connection that breaks
                // before its end leaves a cut body, which is no answer.
                uint32_t body_error = 0;
                while (true) {
                    uint32_t available = 0;
                    if (!winhttp::query_data_available(request, &available)) {
                        body_error = win::get_last_error();
                        break;
                    }
                    if (available == 0)
                        break;
                    // Tested before the string grows, so no more than max_response bytes are held.
                    // With a limit of 10 and 8 bytes read, 2 more are accepted and 3 more end the
                    // loop.
                    if (response.size() + available > max_response) {
                        too_long = true;
                        break;
                    }
                    // Read straight into the body's end: no second copy.
                    const size_t at = response.size();
                    response.resize(at + available);
                    uint32_t read = 0;
                    if (!winhttp::read_data(request, response.data() + at, available, &read)) {
                        body_error = win::get_last_error();
                        read = 0;
                    }
                    // Cuts the string back to what really arrived. After a failed read that is its
                    // length before this round, and the zero also ends the loop.
                    response.resize(at + read);
                    if (read == 0)
                        break;
                }
                // The number flag makes WinHTTP write the status as a 32-bit integer instead of
                // text. If the query fails, status keeps its -1.
                uint32_t code = 0, size = sizeof code;
                if (winhttp::query_headers(request, winhttp::query_status_code | winhttp::query_flag_number,
                                           nullptr, &code, &size, nullptr))
                    status = int32_t(code);
                append_log(format(u"HTTP status: %?\n", status));
                read_response_headers(request);
                ok = !too_long;
                bool ended = false, timed = false;
                {
                    std::lock_guard<std::mutex> g(cancel_lock);
                    ended = cancelled;
                    timed = timed_out;
                }
                // Only these five codes count as redirects; a 304, for example, is passed on as an
                // answer.
                const bool redirect = !bounds.follow_redirects &&
                                      (status == 301 || status == 302 || status == 303 || status == 307 ||
                                       status == 308);
                if (too_long || ended || redirect || body_error) {
                    // What was read is no answer, and the status is none either.
                    ok = false;
                    // A cancel is tested first because closing the handle also makes the read
                    // fail: body_error is then only its consequence, and the cancel or time limit
                    // is the real reason.
                    if (ended) {
                        abort_reason = timed ? "time limit reached" : "cancelled";
                        win::set_last_error(timed ? winhttp::error_winhttp_timeout
                                                  : winhttp::error_winhttp_operation_cancelled);
                    } else if (too_long) {
                        abort_reason = format("response longer than %u bytes", max_response);
                        win::set_last_error(win::error_not_enough_memory);
                    } else if (body_error) {
                        abort_reason = format("WinHttpReadData error %u", body_error);
                        win::set_last_error(body_error);
                    } else {
                        const auto location = response_headers.find("Location");
                        abort_reason = format("redirect to %? not followed",
                                              location == response_headers.end() ? std::u16string()
                                                                                  : location->second);
                        win::set_last_error(winhttp::error_winhttp_redirect_failed);
                    }
                    // The body may be megabytes long, so its memory is given back as well. With
                    // the headers and status also cleared, a second attempt starts from an empty
                    // response.
                    response.clear();
                    response.shrink_to_fit();
                    response_headers.clear();
                    status = -1;
                }
            }
        }
    }

    // The cause of a failure stays the thread's last error through the
    // clean-up, for execute to record.
    uint32_t error = win::get_last_error();
    {
        // A request that a cancel closed fails as cancelled (or timed out),
        // whatever its call returned.
        std::lock_guard<std::mutex> g(cancel_lock);
        // Say the time limit closes the handle while receive_response waits: the call fails with
        // some other code, and timed_out turns it into a timeout with the reason "time limit
        // reached". An answer already accepted is kept even if a cancel comes now.
        if (!ok && cancelled && error != winhttp::error_winhttp_timeout) {
            error = timed_out ? winhttp::error_winhttp_timeout : winhttp::error_winhttp_operation_cancelled;
            abort_reason = timed_out ? "time limit reached" : "cancelled";
        }
    }
    // Handles are closed from the inside out: request, connection, session. If a cancel has closed
    // the request already, close_request finds null and does nothing.
    if (request)
        close_request();
    if (connection)
        winhttp::close_handle(connection);
    // The reset must come before the close, because the notification may arrive before
    // close_handle returns. Resetting afterwards could wipe out the signal, and the wait without
    // limit would never end.
    closed_event.reset();
    closing_handle = session;
    winhttp::close_handle(session);
    // The callback has seen the session close once this returns; nothing
    // touches the object after that.
    closed_event.wait_ms(infinite_ms);
    session = nullptr;
    // Comes last, since the closing calls and the wait may change the thread's error.
    win::set_last_error(ok ? 0 : error);
    return ok;
}

// The file is read into memory in full before anything is sent; if it cannot be read, no request
// is made.
bool http_post_octets(const std::u16string& path, const std::u16string& url)
{
    http_request request;
    request.method = u"POST";
    request.headers["Content-Type"] = u"application/octet-stream";
    if (!read_file(path, request.body, 0xFFFFFFFF))
        return false;
    // The cast makes a missing answer fail the test: -1 becomes 4294967295, which is not below
    // 400. A 204 gives true, a 404 false.
    return uint32_t(request.execute(url)) < 400;
}

}  // namespace cl
