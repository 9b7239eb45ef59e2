// winhttp_status.cpp: the status callback of the HTTP client's sessions: one
// transcript line per WinHTTP notification, the resolved address, the
// redirect target, and the signal that the session handle has closed.
#include <string>

#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "platform/win32/sync/critical_section.h"

namespace cl {
namespace {

// Serialises the callbacks of all requests, so that no two write one
// request's strings at once. Built when the library loads.
win::critical_section callback_lock;

// Holds callback_lock for the length of a block, so that it is released on every way out, an
// exception included. A copy would release the lock twice, hence no copying.
class lock_scope {
public:
    lock_scope() { callback_lock.enter(); }
    ~lock_scope() { callback_lock.leave(); }
    lock_scope(const lock_scope&) = delete;
    lock_scope& operator=(const lock_scope&) = delete;
};

const char16_t* info_text(void* info)
{
    // The text must end in a zero, since no length is passed along. Null becomes an empty string,
    // so callers can format or store the result unchecked.
    return info ? static_cast<const char16_t*>(info) : u"";
}

uint32_t info_number(void* info)
{
    // Reads four bytes through info, so it fits only notifications whose info points to a 32-bit
    // number; null counts as 0.
    return info ? *static_cast<const uint32_t*>(info) : 0;
}

// Joins the texts of all set flags into one sentence. Flags 0x2 and 0x40 together give "SSL
// certificate is invalid; Other flags: 0x40."
void append_secure_failure(std::u16string& line, uint32_t flags)
{
    line += u"Error while retrieving an SSL certificate from the server: ";
    struct flag_text {
        uint32_t flag;
        const char16_t* text;
    };
    // The order here is the order in the transcript. Each text ends in "; " so that another can
    // follow, and the code below relies on that ending.
    static constexpr flag_text texts[] = {
        {winhttp::secure_flag_cert_rev_failed,
         u"Certification revocation checking has been enabled, but the revocation check failed to verify "
         u"whether a certificate has been revoked. The server used to check for revocation might be "
         u"unreachable; "},
        {winhttp::secure_flag_invalid_cert, u"SSL certificate is invalid; "},
        {winhttp::secure_flag_cert_revoked, u"SSL certificate was revoked; "},
        {winhttp::secure_flag_invalid_ca,
         u"The function is unfamiliar with the Certificate Authority that generated the server's certificate; "},
        {winhttp::secure_flag_cert_cn_invalid,
         u"SSL certificate common name (host name field) is incorrect, for example, the server name does not "
         u"match the name in the certificate; "},
        {winhttp::secure_flag_cert_date_invalid,
         u"SSL certificate date that was received from the server is bad. The certificate is expired; "},
        {winhttp::secure_flag_security_channel_error,
         u"The application experienced an internal error loading the SSL libraries; "},
    };
    for (const flag_text& t : texts)
        if (flags & t.flag)
            line += t.text;
    // The mask drops the six lowest bits and the top one, leaving bits 6 to 30: 0x41 gives 0x40,
    // and 0x80000000 gives 0, so nothing is added.
    if (uint32_t other = flags & 0x7FFFFFC0)
        format_append(line, u"Other flags: 0x%x; ", other);
    // Turns the last separator into a full stop. With no flag set the line ends in ": " and stays
    // as it is.
    if (line.size() >= 2 && line.compare(line.size() - 2, 2, u"; ") == 0) {
        line.resize(line.size() - 2);
        line += u".";
    }
}

const char16_t* failed_call_name(uintptr_t id)
{
    // The number is the result field of the async_result that comes with a request error. The name
    // opens the sentence, and the caller adds " failed with the error code".
    switch (id) {
    case 1:
        return u"WinHttpReceiveResponse";
    case 2:
        return u"WinHttpQueryDataAvailable";
    case 3:
        return u"WinHttpReadData";
    case 4:
        return u"WinHttpWriteData";
    case 5:
        return u"WinHttpSendRequest";
    default:
        return u"An unknown WinHttp function";
    }
}

}  // namespace

// Builds one line from the common prefix and the text of the matching case, then appends it to the
// request. The context is the address of an http_request, which must outlive its notifications, or
// 0, in which case the line is built and dropped. What info points to depends on the status, so
// each case must read it with the fitting helper.
void winhttp_status_callback(winhttp::hinternet handle, uintptr_t context, uint32_t status, void* info,
                             uint32_t info_length)
{
    lock_scope guard;
    auto* request = reinterpret_cast<http_request*>(context);
    std::u16string line = u"WINHTTP STATUS: ";
    // Only noted in the switch and acted on at the end, after the log has been written.
    bool closed_session = false;
    switch (status) {
    case winhttp::callback_status_resolving_name:
        format_append(line, u"Resolving name for %?.", info_text(info));
        break;
    case winhttp::callback_status_name_resolved:
        format_append(line, u"Server name %? has been resolved.", info_text(info));
        // Kept apart from the log, so that the address can be read without parsing the transcript.
        if (request)
            request->server_address = info_text(info);
        break;
    case winhttp::callback_status_connecting_to_server:
        format_append(line, u"Connecting to server at %?.", info_text(info));
        break;
    case winhttp::callback_status_connected_to_server:
        format_append(line, u"Connected to server at %?.", info_text(info));
        break;
    case winhttp::callback_status_sending_request:
        line += u"Sending request to the server.";
        break;
    case winhttp::callback_status_request_sent:
        format_append(line, u"%? bytes sent to server.", info_number(info));
        break;
    case winhttp::callback_status_receiving_response:
        line += u"Waiting for server response.";
        break;
    case winhttp::callback_status_response_received:
        format_append(line, u"%? bytes received from server.", info_number(info));
        break;
    case winhttp::callback_status_closing_connection:
        line += u"Closing connection.";
        break;
    case winhttp::callback_status_connection_closed:
        line += u"Closed connection to server.";
        break;
    case winhttp::callback_status_handle_created:
        // Here info points to a variable holding the handle; it is not the handle itself.
        format_append(line, u"Handle %p created.", info ? *static_cast<void* const*>(info) : nullptr);
        break;
    case winhttp::callback_status_handle_closing: {
        void* closed = info ? *static_cast<void* const*>(info) : nullptr;
        format_append(line, u"Handle %p closed.", closed);
        // Other handles can close with the same context, so only the one stored in closing_handle
        // counts. A null handle is ruled out, or it would match a closing_handle that is null.
        if (request)
            closed_session = closed != nullptr && closed == request->closing_handle.load();
        break;
    }
    case winhttp::callback_status_redirect:
        format_append(line, u"Request will be redirected to %?.", info_text(info));
        if (request)
            request->redirect_url = info_text(info);
        break;
    case winhttp::callback_status_intermediate_response:
        format_append(line,
                      u"Recieved an intermediate (100 level) message from the server with status code %?.",
                      info_number(info));
        break;
    case winhttp::callback_status_secure_failure:
        append_secure_failure(line, info_number(info));
        break;
    case winhttp::callback_status_headers_available:
        line += u"Response header has been received and is available.";
        break;
    case winhttp::callback_status_data_available:
        format_append(line, u"%? bytes of data available to be retrieved.", info_number(info));
        break;
    case winhttp::callback_status_read_complete:
        // The one case that takes its count from info_length: for a completed read, info is the
        // data buffer and not a number.
        format_append(line, u"%? bytes read from the server.", info_length);
        break;
    case winhttp::callback_status_write_complete:
        format_append(line, u"%? bytes written to the server.", info_number(info));
        break;
    case winhttp::callback_status_request_error: {
        winhttp::async_result result;
        if (info)
            result = *static_cast<const winhttp::async_result*>(info);
        // A result of 3 with error 12030 reads "WinHttpReadData failed with the error code 12030."
        line += failed_call_name(result.result);
        format_append(line, u" failed with the error code %?.", result.error);
        break;
    }
    case winhttp::callback_status_sendrequest_complete:
        line += u"Request completed.";
        break;
    default:
        // A status without a case still leaves a trace, as its decimal number.
        format_append(line, u"%u.", status);
        break;
    }
    line += u"\n";
    if (request) {
        // The log comes before the event, so that whoever waits for closed_event finds the closing
        // line already there. After set() the request is not touched again, since the waiter may
        // destroy it.
        request->log += line;
        if (closed_session)
            request->closed_event.set();
    }
}

void http_request::append_log(std::u16string_view text)
{
    // The same lock as in the callback, because notifications append to this string from other
    // threads; text added here cannot land in the middle of one of their lines.
    lock_scope guard;
    log += text;
}

}  // namespace cl
