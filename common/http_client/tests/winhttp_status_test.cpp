// winhttp_status_test.cpp: the transcript lines of WinHTTP notifications,
// the closing signal, and the WinHTTP error texts.
#include <gtest/gtest.h>

#include "common/http_client/http_request.h"
#include "common/errtext/winhttp_error_text.h"
#include "common/text/utf8.h"

namespace {

// Drives winhttp_status_callback and winhttp_error_text directly, with no session or network. A
// test passes the address of an http_request as the context, together with a made-up notification,
// then reads what the callback left in the request: the log, the stored address and redirect
// target, or the close event. Statuses and flags are written as raw numbers, so a wrong constant
// in the callback's headers makes a test fail too.
std::string line_for(uint32_t status, void* info, uint32_t length = 0)
{
    // A fresh request for each call, so the log holds the line of this one notification and
    // nothing else.
    cl::http_request req;
    cl::winhttp_status_callback(nullptr, reinterpret_cast<uintptr_t>(&req), status, info, length);
    return cl::to_utf8(req.log);
}

TEST(winhttp_status, lines_of_the_notifications)
{
    uint32_t n = 42;
    char16_t name[] = u"host.example";
    // The first number names the failed call, the second is its error: 3 stands for
    // WinHttpReadData, while 9 has no name and brings the "unknown" wording.
    winhttp::async_result failed{3, 12030};
    winhttp::async_result unknown{9, 5};
    struct row {
        uint32_t status;
        void* info;
        uint32_t length;
        std::string line;
    };
    // Texts must match byte for byte, spelling included. Two rows stand apart: 0x80000 takes its
    // count from the length argument, with no info at all, and 0x1000 has no case of its own, so
    // its number comes out in decimal as 4096.
    const row rows[] = {
        {0x1, name, 0, "WINHTTP STATUS: Resolving name for host.example.\n"},
        {0x4, name, 0, "WINHTTP STATUS: Connecting to server at host.example.\n"},
        {0x10, nullptr, 0, "WINHTTP STATUS: Sending request to the server.\n"},
        {0x20, &n, 4, "WINHTTP STATUS: 42 bytes sent to server.\n"},
        {0x80, &n, 4, "WINHTTP STATUS: 42 bytes received from server.\n"},
        {0x100, nullptr, 0, "WINHTTP STATUS: Closing connection.\n"},
        {0x200, nullptr, 0, "WINHTTP STATUS: Closed connection to server.\n"},
        {0x8000, &n, 4,
         "WINHTTP STATUS: Recieved an intermediate (100 level) message from the server with status code 42.\n"},
        {0x40000, &n, 4, "WINHTTP STATUS: 42 bytes of data available to be retrieved.\n"},
        {0x80000, nullptr, 7, "WINHTTP STATUS: 7 bytes read from the server.\n"},
        {0x100000, &n, 4, "WINHTTP STATUS: 42 bytes written to the server.\n"},
        {0x200000, &failed, 0, "WINHTTP STATUS: WinHttpReadData failed with the error code 12030.\n"},
        {0x200000, &unknown, 0, "WINHTTP STATUS: An unknown WinHttp function failed with the error code 5.\n"},
        {0x400000, nullptr, 0, "WINHTTP STATUS: Request completed.\n"},
        {0x1000, nullptr, 0, "WINHTTP STATUS: 4096.\n"},
    };
    // The status printed on a failure is decimal: 0x100000 shows up as 1048576.
    for (const row& r : rows)
        EXPECT_EQ(line_for(r.status, r.info, r.length), r.line) << r.status;
}

TEST(winhttp_status, secure_failure_flags_in_order)
{
    const std::string prefix =
        "WINHTTP STATUS: Error while retrieving an SSL certificate from the server: ";
    // The messages follow the callback's table, and the separator after the last one turns into a
    // full stop.
    uint32_t flags = 0x8 | 0x2;
    EXPECT_EQ(line_for(0x10000, &flags),
              prefix + "SSL certificate is invalid; The function is unfamiliar with the Certificate Authority that "
                       "generated the server's certificate.\n");
    // A bit without a text of its own is reported in hex.
    flags = 0x40;
    EXPECT_EQ(line_for(0x10000, &flags), prefix + "Other flags: 0x40.\n");
    // The top bit has its own text, so it must not show up again under "Other flags".
    flags = 0x20 | 0x80000000;
    EXPECT_EQ(line_for(0x10000, &flags),
              prefix + "SSL certificate date that was received from the server is bad. The certificate is expired; "
                       "The application experienced an internal error loading the SSL libraries.\n");
    // Only the start and the end of this long text are checked; rfind with position 0 is a
    // starts-with test.
    flags = 0x10;
    const std::string cn = line_for(0x10000, &flags);
    EXPECT_EQ(cn.rfind(prefix + "SSL certificate common name (host name field) is incorrect", 0), 0u) << cn;
    EXPECT_EQ(cn.substr(cn.size() - 2), ".\n");
}

TEST(winhttp_status, resolved_address_and_redirect_are_stored)
{
    cl::http_request req;
    char16_t address[] = u"10.0.0.1";
    char16_t target[] = u"http://h/next";
    // The callback reads these strings up to their terminating zero; the lengths 8 and 13 do not
    // affect the result.
    cl::winhttp_status_callback(nullptr, reinterpret_cast<uintptr_t>(&req), 0x2, address, 8);
    cl::winhttp_status_callback(nullptr, reinterpret_cast<uintptr_t>(&req), 0x4000, target, 13);
    EXPECT_EQ(req.server_address, u"10.0.0.1");
    EXPECT_EQ(req.redirect_url, u"http://h/next");
    EXPECT_EQ(cl::to_utf8(req.log),
              "WINHTTP STATUS: Server name 10.0.0.1 has been resolved.\n"
              "WINHTTP STATUS: Request will be redirected to http://h/next.\n");
    // Without a context the line goes nowhere and nothing breaks.
    cl::winhttp_status_callback(nullptr, 0, 0x2, address, 8);
}

TEST(winhttp_status, only_the_session_handle_signals_the_close)
{
    cl::http_request req;
    // Handles are only compared, never used, so the addresses of two locals serve as distinct
    // ones.
    int session = 0, request = 0;
    void* session_handle = &session;
    void* request_handle = &request;
    req.closing_handle = session_handle;
    // The closed handle is read through info, which points to a variable that holds it. Closing
    // the request's handle is logged but must not raise the event.
    cl::winhttp_status_callback(request_handle, reinterpret_cast<uintptr_t>(&req), 0x800, &request_handle, 8);
    EXPECT_FALSE(req.closed_event.is_signalled());
    EXPECT_NE(cl::to_utf8(req.log).find(" closed.\n"), std::string::npos);
    cl::winhttp_status_callback(session_handle, reinterpret_cast<uintptr_t>(&req), 0x800, &session_handle, 8);
    EXPECT_TRUE(req.closed_event.is_signalled());
}

TEST(winhttp_error_text, table_range_and_outside)
{
    struct row {
        uint32_t code;
        std::string text;
    };
    // Three groups: codes with a text of their own, codes within 12000 to 12192 that get a generic
    // line with their number, and codes outside, which give an empty string. 11999 and 12193 sit
    // just beyond the two ends.
    const row rows[] = {
        {12002, "The request has timed out."},
        {12007, "The server name cannot be resolved."},
        {12029, "The connection to the server failed."},
        {12032, "The WinHTTP function failed. The desired function can be retried on the same request handle."},
        {12156, "The redirection failed because either the scheme changed or all attempts made to redirect failed "
                "(default is five attempts)."},
        {12175, "One or more errors were found in the Secure Sockets Layer (SSL) certificate sent by the server."},
        {12180, "Unable to discover the URL of the Proxy Auto-Configuration (PAC) file."},
        {12003, "WinHttp error 12003."},
        {12000, "WinHttp error 12000."},
        {12192, "WinHttp error 12192."},
        {12193, ""},
        {11999, ""},
        {5, ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(cl::to_utf8(cl::winhttp_error_text(r.code)), r.text) << r.code;
    // Codes that must have their own text. One dropped from the lookup would fall back to the
    // generic "WinHttp error" line, which the second check catches.
    const uint32_t table[] = {12001, 12002, 12004, 12005, 12006, 12007, 12009, 12011, 12012, 12015, 12017, 12018,
                              12019, 12029, 12030, 12032, 12037, 12038, 12044, 12045, 12057, 12100, 12101, 12102,
                              12103, 12150, 12152, 12153, 12154, 12155, 12156, 12157, 12166, 12167, 12169, 12170,
                              12172, 12175, 12178, 12179, 12180, 12181, 12182, 12183, 12184, 12185, 12186};
    for (uint32_t code : table) {
        const std::string text = cl::to_utf8(cl::winhttp_error_text(code));
        EXPECT_FALSE(text.empty()) << code;
        EXPECT_EQ(text.rfind("WinHttp error", 0), std::string::npos) << code;
    }
}

}  // namespace
