// http_bounds_test.cpp: the HTTP client against hostile servers on the
// loopback address: a body far larger than the size cap is cut while it
// arrives, a body that trickles in ends at the time limit or at the cancel
// event, and a redirect that must not be followed fails without a second
// request.
#include "common/http_client/http_request.h"

#include <atomic>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/http_client/tests/loopback_server.h"
#include "common/text/utf8.h"
#include "platform/machine/test_root.h"

namespace {

using http_test::pushing_server;

// A body of 256 MiB against a cap of 1 MiB: the client takes no more than
// the cap and what the sockets hold, and fails with the size reason.
TEST(http_bounds, a_huge_body_is_cut_while_it_arrives)
{
    machine::test_root root;
    pushing_server server(64 * 1024, 0, 256ull << 20);
    cl::http_request req;
    req.max_response = 1 << 20;
    EXPECT_EQ(req.execute(server.url("/")), -1);
    EXPECT_EQ(req.abort_reason, "response longer than 1048576 bytes");
    EXPECT_TRUE(req.response.empty());
    // The sender learns of the close; everything beyond the kernel's socket
    // buffers stays unsent.
    EXPECT_LT(server.sent.load(), 64ull << 20) << server.sent;
}

// Two bytes every 100 ms: the time limit ends the exchange, with no answer.
TEST(http_bounds, a_trickling_body_ends_at_the_time_limit)
{
    machine::test_root root;
    pushing_server server(2, 100, 1 << 20);
    cl::http_request req;
    req.bounds.time_limit = 1500;
    EXPECT_EQ(req.execute(server.url("/")), -1);
    EXPECT_EQ(req.abort_reason, "time limit reached");
    EXPECT_EQ(req.error_code, 12002u);
    EXPECT_TRUE(req.response.empty());
    EXPECT_GT(server.sent.load(), 0u);
    // One attempt: an exchange that ran out of time is not tried again.
    EXPECT_EQ(cl::to_utf8(req.log).find("(with proxy)"), std::string::npos) << cl::to_utf8(req.log);
}

// The cancel event (a thread's stop) ends an exchange that is under way.
TEST(http_bounds, the_cancel_event_ends_the_exchange)
{
    machine::test_root root;
    pushing_server server(2, 100, 1 << 20);
    cl::event stop;
    cl::http_request req;
    req.bounds.cancel = &stop;
    std::thread stopper([&] {
        // The stop comes once the exchange is under way (bounded wait).
        for (int i = 0; i < 6000 && server.sent == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stop.set();
    });
    EXPECT_EQ(req.execute(server.url("/")), -1);
    stopper.join();
    EXPECT_EQ(req.abort_reason, "cancelled");
    EXPECT_EQ(req.error_code, 12017u);
    // Signalled before the start: nothing is asked at all.
    cl::http_request again;
    again.bounds.cancel = &stop;
    EXPECT_EQ(again.execute(u"http://127.0.0.1:9/"), -1);
    EXPECT_EQ(again.abort_reason, "cancelled");
}

// A request that follows no redirect: the 302 fails the exchange, the
// target is never asked, and no second attempt goes out.
TEST(http_bounds, a_redirect_that_must_not_be_followed_fails)
{
    machine::test_root root;
    http_test::plain_server elsewhere([](const http_test::received_request&) {
        return http_test::response(200, "OK", {}, "<root/>");
    });
    const std::string target = cl::to_utf8(elsewhere.url("/desc.xml"));
    http_test::plain_server server([&](const http_test::received_request&) {
        return http_test::response(302, "Found", {"Location: " + target}, "<root/>");
    });
    cl::http_request req;
    req.bounds.follow_redirects = false;
    EXPECT_EQ(req.execute(server.url("/desc.xml")), -1);
    EXPECT_EQ(req.abort_reason, "redirect to " + target + " not followed");
    EXPECT_TRUE(req.response.empty());
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(elsewhere.requests().empty());
}

}  // namespace
