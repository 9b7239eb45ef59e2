// soap_call_test.cpp: SOAP calls against a responder on the loopback
// address: the envelope byte for byte, the headers in order, answers, faults,
// empty answers and no answer at all.
#include "common/soap/soap_call.h"

#include <gtest/gtest.h>

#include "common/http_client/tests/loopback_server.h"
#include "platform/com/com.h"
#include "platform/machine/test_root.h"

namespace {

using http_test::plain_server;
using http_test::received_request;
using http_test::response;

// Runs soap_call against a loopback server whose handler gives a fixed answer, then looks at both
// ends: the request the server recorded and the document the call filled. url_of makes the control
// URL from the server's port, and body_element reduces the document to one name and text, to be
// compared with the real answer or with _error and its status. The last case watches the thread's
// COM apartment instead.
std::string url_of(const plain_server& s)
{
    return "http://127.0.0.1:" + std::to_string(s.port()) + "/ctl/IPConn";
}

// The text of the only element in the envelope's body, and its name.
std::pair<std::string, std::string> body_element(cl::xml_doc& d)
{
    msxml::variant ns;
    ns.type = msxml::variant::kind::text;
    ns.text = u"xmlns:s='http://schemas.xmlsoap.org/soap/envelope/'";
    // The query below uses the prefix s, which MSXML resolves only once it is declared through
    // this property.
    d.doc->set_property(u"SelectionNamespaces", ns);
    std::vector<std::string> names, texts;
    d.select_nodes(u"/s:Envelope/s:Body/*", [&](cl::xml_node_ptr n) {
        names.push_back(cl::xml_doc::node_name(n));
        std::string t;
        cl::xml_doc::node_text(n, t);
        texts.push_back(t);
        return true;
    });
    // Any other count is returned in place of the name, such as "(0 elements)", so a failed
    // comparison shows what was found.
    if (names.size() != 1)
        return {"(" + std::to_string(names.size()) + " elements)", ""};
    return {names[0], texts[0]};
}

TEST(soap_call, envelope_is_posted_byte_for_byte_with_the_headers_in_order)
{
    const std::string prefix =
        "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>\n";
    // Checks the expected text itself, so a slip in typing it fails here and not in the
    // comparisons that use it.
    ASSERT_EQ(prefix.size(), 155u);
    const std::string inner =
        "<u:GetExternalIPAddress xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">"
        "</u:GetExternalIPAddress>";
    EXPECT_EQ(cl::soap_envelope(inner), prefix + inner + "\n</s:Body></s:Envelope>");

    plain_server server([](const received_request&) {
        return response(200, "OK", {"Content-Type: text/xml"},
                        "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
                        "<s:Body><u:GetExternalIPAddressResponse "
                        "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewExternalIPAddress>"
                        "198.51.100.4</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
                        "</s:Envelope>");
    });
    cl::xml_doc d;
    // The action is passed without quotes; soap_call adds them, as the SOAPACTION header checked
    // below shows.
    EXPECT_TRUE(cl::soap_call(d, url_of(server), true, inner,
                              "urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress", false));
    EXPECT_TRUE(d.loaded);
    EXPECT_EQ(body_element(d), std::make_pair(std::string("GetExternalIPAddressResponse"),
                                              std::string("198.51.100.4")));

    auto seen = server.requests();
    // One call makes one request, and the element read next must exist.
    ASSERT_EQ(seen.size(), 1u);
    const received_request& r = seen[0];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ctl/IPConn");
    EXPECT_EQ(r.body, prefix + inner + "\n</s:Body></s:Envelope>");
    // Only the three headers that soap_call sets are compared, so others in the request do not
    // matter. They are collected in the order received, which is not the order in which soap_call
    // assigns them.
    std::vector<std::pair<std::string, std::string>> ours;
    for (const auto& h : r.headers)
        if (h.first == "Content-Type" || h.first == "EXT" || h.first == "SOAPACTION")
            ours.push_back(h);
    EXPECT_EQ(ours, (std::vector<std::pair<std::string, std::string>>{
                        {"Content-Type", "text/xml"},
                        {"EXT", ""},
                        {"SOAPACTION", "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetExternalIPAddress\""}}));
}

TEST(soap_call, fault_becomes_the_error_document)
{
    plain_server server([](const received_request&) {
        return response(500, "Internal Server Error", {},
                        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><s:Fault>"
                        "<faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring></s:Fault></s:Body>"
                        "</s:Envelope>");
    });
    cl::xml_doc d;
    EXPECT_FALSE(cl::soap_call(d, url_of(server), true, "<x/>", "urn:a#b", false));
    // The generated error envelope parses, so loaded is true here as well; only the return value
    // tells failure from success.
    EXPECT_TRUE(d.loaded);
    // The server's fault text is dropped: faultcode and faultstring do not reach the caller, just
    // the status.
    EXPECT_EQ(body_element(d), std::make_pair(std::string("_error"), std::string("500")));
}

TEST(soap_call, empty_answer_gives_an_empty_error)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, ""); });
    cl::xml_doc d;
    // Status 200 is below 400, so it is the empty body alone that makes this a failure, and _error
    // carries no number.
    EXPECT_FALSE(cl::soap_call(d, url_of(server), true, "<x/>", "urn:a#b", false));
    EXPECT_EQ(body_element(d), std::make_pair(std::string("_error"), std::string("")));
}

TEST(soap_call, no_answer_gives_the_unsigned_minus_one)
{
    machine::test_root root;
    http_test::refused_port closed;
    cl::xml_doc d;
    EXPECT_FALSE(cl::soap_call(d, "http://127.0.0.1:" + std::to_string(closed.port()) + "/c", true, "<x/>",
                               "urn:a#b", false));
    // The status of -1 is written as unsigned 32-bit, 2^32 - 1 = 4294967295, so a caller can tell
    // it from an HTTP status.
    EXPECT_EQ(body_element(d), std::make_pair(std::string("_error"), std::string("4294967295")));
}

TEST(soap_call, unparsable_answer_is_still_an_answer)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, "<broken>"); });
    cl::xml_doc d;
    // The result depends on the status and a non-empty body, not on parsing, so callers must check
    // loaded before they use the document.
    EXPECT_TRUE(cl::soap_call(d, url_of(server), false, "<x/>", "urn:a#b", false));
    EXPECT_FALSE(d.loaded);
}

// The call initialises the thread's apartment around reading the answer and
// leaves the thread as it found it, initialised by its caller or not.
TEST(soap_call, thread_apartment_left_as_found)
{
    plain_server server([](const received_request&) { return response(200, "OK", {}, "<a/>"); });
    cl::xml_doc d;
    ASSERT_FALSE(com::co_initialized());
    EXPECT_TRUE(cl::soap_call(d, url_of(server), false, "<x/>", "urn:a#b", false));
    EXPECT_FALSE(com::co_initialized());

    // The thread is now multithreaded, so by COM's rules the apartment-threaded request inside
    // soap_call fails. The call must then skip its own uninitialise, or the thread would no longer
    // be initialised afterwards.
    ASSERT_EQ(com::co_initialize_ex(nullptr, com::coinit_multithreaded), com::s_ok);
    EXPECT_TRUE(cl::soap_call(d, url_of(server), false, "<x/>", "urn:a#b", false));
    EXPECT_TRUE(com::co_initialized());
    // This balances the one initialisation above; a count left behind by soap_call would keep the
    // thread initialised and fail the next check.
    com::co_uninitialize();
    EXPECT_FALSE(com::co_initialized());
}

}  // namespace
