// winhttp_misuse_test.cpp: the WinHTTP stand-in refuses calls out of turn
// or with wrong handles with the platform's error codes, and tells the
// sizes its callers ask for.
#include <gtest/gtest.h>

#include "platform/http/client/winhttp.h"
#include "platform/win32/sync/win_error.h"

namespace {

TEST(winhttp, wrong_handles_and_states_are_refused)
{
    int not_a_handle = 0;
    // The address of a local int is not null, yet no call handed it out, so a check for null alone
    // would not pass here.
    EXPECT_FALSE(winhttp::close_handle(&not_a_handle));
    EXPECT_EQ(win::get_last_error(), winhttp::error_invalid_handle);
    EXPECT_EQ(winhttp::connect(&not_a_handle, u"h", 80, 0), nullptr);
    EXPECT_EQ(win::get_last_error(), winhttp::error_invalid_handle);
    EXPECT_EQ(winhttp::open(u"a", 7, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(win::get_last_error(), winhttp::error_invalid_parameter);
    // A named proxy needs a name, and null is given for it.
    EXPECT_EQ(winhttp::open(u"a", winhttp::access_type_named_proxy, nullptr, nullptr, 0), nullptr);

    winhttp::hinternet session = winhttp::open(u"agent", 0, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    // The session is a live handle of the wrong kind, so the error is about its type and not the
    // invalid handle error that the int's address gets above.
    EXPECT_EQ(winhttp::open_request(session, u"GET", u"/", nullptr, nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_incorrect_handle_type);
    EXPECT_EQ(winhttp::connect(session, u"", 80, 0), nullptr);
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_invalid_url);
    // Nothing needs to listen on port 9: the test never sends the request.
    winhttp::hinternet connection = winhttp::connect(session, u"127.0.0.1", 9, 0);
    ASSERT_NE(connection, nullptr);
    winhttp::hinternet request = winhttp::open_request(connection, u"GET", u"/", nullptr, nullptr, nullptr, 0);
    ASSERT_NE(request, nullptr);

    // Nothing sent yet: nothing to receive, read or query.
    EXPECT_FALSE(winhttp::receive_response(request, nullptr));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_incorrect_handle_state);
    uint32_t n = 0;
    EXPECT_FALSE(winhttp::query_data_available(request, &n));
    char buffer[8];
    EXPECT_FALSE(winhttp::read_data(request, buffer, sizeof buffer, &n));
    uint32_t size = 0;
    // A null buffer with size 0 is also how a caller asks for the room needed; before a response
    // the state error comes instead.
    EXPECT_FALSE(winhttp::query_headers(request, winhttp::query_raw_headers_crlf, nullptr, nullptr, &size, nullptr));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_incorrect_handle_state);

    // Options: unknown ones, the wrong handle, too little room.
    uint32_t v = 1;
    EXPECT_FALSE(winhttp::set_option(session, 9999, &v, 4));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_invalid_option);
    EXPECT_FALSE(winhttp::set_option(session, winhttp::option_security_flags, &v, 4));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_incorrect_handle_type);
    // The same option and value as on the session, now on the right kind of handle, so only the
    // length of 2 for a 4-byte value is left to refuse.
    EXPECT_FALSE(winhttp::set_option(request, winhttp::option_security_flags, &v, 2));
    EXPECT_EQ(win::get_last_error(), winhttp::error_insufficient_buffer);
    uintptr_t context = 0x1234;
    EXPECT_TRUE(winhttp::set_option(session, winhttp::option_context_value, &context, sizeof context));
    uintptr_t back = 0;
    // The length goes in as the room and comes back as the size needed: 2 becomes 8 where pointers
    // have 64 bits, and the second query passes with it unchanged.
    uint32_t length = 2;
    EXPECT_FALSE(winhttp::query_option(session, winhttp::option_context_value, &back, &length));
    EXPECT_EQ(length, sizeof back);
    EXPECT_TRUE(winhttp::query_option(session, winhttp::option_context_value, &back, &length));
    EXPECT_EQ(back, context);
    winhttp::certificate_info info;
    // Full room is offered, so the refusal cannot come from the size.
    length = sizeof info;
    EXPECT_FALSE(winhttp::query_option(request, winhttp::option_security_certificate_struct, &info, &length));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_incorrect_handle_type);   // not a secure request
    EXPECT_FALSE(winhttp::set_credentials(request, 5, winhttp::auth_scheme_basic, u"u", u"p", nullptr));
    EXPECT_EQ(win::get_last_error(), winhttp::error_invalid_parameter);

    EXPECT_TRUE(winhttp::close_handle(request));
    EXPECT_FALSE(winhttp::close_handle(request));   // closed once only
    EXPECT_EQ(win::get_last_error(), winhttp::error_invalid_handle);
    EXPECT_TRUE(winhttp::close_handle(connection));
    EXPECT_TRUE(winhttp::close_handle(session));
}

TEST(winhttp, proxy_answers_without_the_network)
{
    winhttp::hinternet session = winhttp::open(u"agent", 0, nullptr, nullptr, 0);
    ASSERT_NE(session, nullptr);
    winhttp::autoproxy_options options;
    options.flags = winhttp::autoproxy_auto_detect;
    options.auto_detect_flags = winhttp::auto_detect_type_dhcp | winhttp::auto_detect_type_dns_a;
    winhttp::proxy_info info;
    EXPECT_FALSE(winhttp::get_proxy_for_url(session, u"http://h/", &options, &info));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_autodetection_failed);
    // This replaces the detection flag, so the second lookup goes by the script's URL alone,
    // although auto_detect_flags keeps its value.
    options.flags = winhttp::autoproxy_config_url;
    options.auto_config_url = u"ftp://127.0.0.1/x.pac";   // not a scheme that is fetched
    EXPECT_FALSE(winhttp::get_proxy_for_url(session, u"http://h/", &options, &info));
    EXPECT_EQ(win::get_last_error(), winhttp::error_winhttp_unable_to_download_script);
    EXPECT_TRUE(winhttp::close_handle(session));
}

}  // namespace
