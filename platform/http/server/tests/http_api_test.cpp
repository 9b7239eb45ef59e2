// http_api_test.cpp: the HTTP Server API stand-in on its own: URL forms and
// conflicts, a closed queue ending a waiting receive, the request record, a
// record too large for its buffer, entity-body reads and responses.
#include "platform/http/server/http_api.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/machine/test_root.h"
#include "platform/machine/text.h"

namespace {

using namespace http_api;

// Binds a loopback socket with the port left at 0, so the system picks an unused one, and reads
// the choice back with getsockname. The socket is closed before returning because the server under
// test has to bind the same port itself.
uint16_t free_port()
{
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // getsockname reads len as the room available and writes the address's size back, so it must
    // hold the full size first.
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

std::u16string wide(const std::string& s)
{
    std::u16string w;
    machine::to_utf16(s, w);
    return w;
}

// libcurl's write callback: it may run several times for one body, so it appends. Returning
// anything other than the byte count it was given would make curl abort the transfer.
size_t append(char* data, size_t size, size_t n, void* out)
{
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A client on its own thread: one POST, its status and body kept.
struct client {
    // Stays 0 when the transfer itself fails, which tells that apart from an HTTP status. The
    // client's thread writes this and body, so a test reads them after joining t.
    long status = 0;
    std::string body;
    std::thread t;
    client(const std::string& url, const std::string& post)
    {
        // The url and post are captured by value because the constructor's arguments may be gone
        // while the thread still runs. The captured this means the object must stay where it was
        // built until the join.
        t = std::thread([this, url, post] {
            CURL* c = curl_easy_init();
            curl_easy_setopt(c, CURLOPT_URL, url.c_str());
            // Keeps proxy settings from the environment from diverting the loopback request.
            curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
            curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
            // A header outside the known set, so the full-record test can find it among the
            // unknown headers.
            curl_slist* extra = curl_slist_append(nullptr, "X-Extra: yes");
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, extra);
            // An empty post leaves curl at its default method, so the request goes out as a GET.
            if (!post.empty()) {
                // curl keeps this pointer without copying the data; the lambda's own copy of post
                // outlives the perform call.
                curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.data());
                curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(post.size()));
            }
            if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_cleanup(c);
            curl_slist_free_all(extra);
        });
    }
    // The thread must be joinable here, since joining a finished std::thread object a second time
    // throws. A test that joins early to read the result therefore puts a fresh empty thread in
    // its place.
    ~client() { t.join(); }
};

// Gives every test a queue, a port and a URL prefix of its own. The root member is built before
// SetUp and destroyed after TearDown, so it is there for as long as the queue is open.
class http_api_test : public ::testing::Test {
protected:
    void SetUp() override
    {
        set_loopback_only(true);
        ASSERT_EQ(http_create_http_handle(&queue, 0), no_error);
        port = free_port();
        base = "http://+:" + std::to_string(port) + "/app/";
    }
    void TearDown() override
    {
        // A test that closes the queue itself sets it to nullptr, which keeps this from closing
        // the same handle twice.
        if (queue) http_close_queue(queue);
    }
    machine::test_root root;
    queue_handle queue = nullptr;
    uint16_t port = 0;
    std::string base;
};

// The rows run in order on one queue, and the later ones depend on the earlier: base must be
// registered before its repeat, and its upper-case spelling, can count as conflicts. A longer path
// below a registered one is no conflict. The refused forms include a missing final slash, a
// missing port, and ports 0 and 70000, the latter above 65535.
TEST_F(http_api_test, url_forms_and_conflicts)
{
    struct row { std::string url; uint32_t result; };
    const row rows[] = {
        {"https://+:" + std::to_string(port) + "/x/", error_invalid_parameter},
        {"http://+:" + std::to_string(port) + "/x", error_invalid_parameter},
        {"http://+/x/", error_invalid_parameter},
        {"http://+:0/x/", error_invalid_parameter},
        {"http://+:70000/x/", error_invalid_parameter},
        {"http://:" + std::to_string(port) + "/x/", error_invalid_parameter},
        {base, no_error},
        {base, error_already_exists},
        {"HTTP://+:" + std::to_string(port) + "/APP/", error_already_exists},
        {"http://+:" + std::to_string(port) + "/app/sub/", no_error},
    };
    for (const row& r : rows) EXPECT_EQ(http_add_url(queue, wide(r.url).c_str(), nullptr), r.result) << r.url;
    EXPECT_EQ(http_remove_url(queue, wide("http://+:" + std::to_string(port) + "/none/").c_str()), error_not_found);
    EXPECT_EQ(http_remove_url(queue, wide(base).c_str()), no_error);
    // Adding the prefix again shows that the removal really freed it; otherwise this would report
    // that it already exists.
    EXPECT_EQ(http_add_url(queue, wide(base).c_str(), nullptr), no_error);
    // A handle number that no call here returned must be refused before the URL matters.
    EXPECT_EQ(http_add_url(reinterpret_cast<queue_handle>(uintptr_t(999999)), wide(base).c_str(), nullptr),
              error_invalid_handle);
}

TEST_F(http_api_test, closing_the_queue_ends_a_waiting_receive)
{
    ASSERT_EQ(http_add_url(queue, wide(base).c_str(), nullptr), no_error);
    // 64-bit elements give the record the alignment its pointers and ids need; 4096 of them are
    // 32768 bytes.
    std::vector<uint64_t> buffer(4096);
    uint32_t result = 0;
    std::thread receiver([&] {
        uint32_t got = 0;
        result = http_receive_http_request(queue, 0, 0, reinterpret_cast<http_request_v2*>(buffer.data()),
                                           uint32_t(buffer.size() * 8), &got, nullptr);
    });
    while (http_waiting_receives(queue) == 0) std::this_thread::yield();
    // Reached only after the loop above has seen a receive waiting, so the close meets a blocked
    // call and not one that has yet to start.
    http_close_queue(queue);
    // The join also makes the receiver's write to result visible to this thread.
    receiver.join();
    queue = nullptr;
    EXPECT_EQ(result, error_operation_aborted);
}

TEST_F(http_api_test, request_record_body_and_response)
{
    ASSERT_EQ(http_add_url(queue, wide(base).c_str(), nullptr), no_error);
    const std::string post(100'000, 'p');
    client c("http://127.0.0.1:" + std::to_string(port) + "/app/a%20b/c?x=%41&y", post);

    std::vector<uint64_t> buffer(16 * 1024);
    auto* r = reinterpret_cast<http_request_v2*>(buffer.data());
    // Receives the size the whole record needs, even when the call fails for lack of room.
    uint32_t got = 0;
    // Too small for the record's texts: the size it needs and the id.
    ASSERT_EQ(http_receive_http_request(queue, 0, 0, r, sizeof(http_request_v2), &got, nullptr), error_more_data);
    EXPECT_GT(got, sizeof(http_request_v2));
    // The fixed part of the record is filled in despite the error, so the request can be answered
    // by its id without receiving it again.
    const request_id id = r->id;
    EXPECT_NE(id, 0u);
    http_response_v1 response;
    response.status_code = 204;
    EXPECT_EQ(http_send_http_response(queue, id, 0, &response, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              no_error);
    EXPECT_EQ(http_send_http_response(queue, id, 0, &response, nullptr, nullptr, nullptr, 0, nullptr, nullptr),
              error_connection_invalid);   // the request is answered
}

TEST_F(http_api_test, full_record_and_body)
{
    ASSERT_EQ(http_add_url(queue, wide(base).c_str(), nullptr), no_error);
    const std::string post(100'000, 'p');
    // Declared outside the block so the body survives the client, whose destructor runs at the
    // block's end.
    std::string answer;
    {
        client c("http://127.0.0.1:" + std::to_string(port) + "/app/a%20b/c?x=%41&y", post);
        std::vector<uint64_t> buffer(16 * 1024);
        auto* r = reinterpret_cast<http_request_v2*>(buffer.data());
        uint32_t got = 0;
        ASSERT_EQ(http_receive_http_request(queue, 0, 0, r, uint32_t(buffer.size() * 8), &got, nullptr), no_error);
        EXPECT_EQ(r->verb, http_verb::post);
        EXPECT_TRUE(r->flags & request_flag_more_entity_body_exists);
        // Lengths in the cooked URL count bytes, hence the halving: "/app/a b/c" is 10 units in 20
        // bytes. The path has its %20 decoded, while the query below keeps %41 as sent.
        EXPECT_EQ(std::u16string(r->cooked.abs_path, r->cooked.abs_path_length / 2), u"/app/a b/c");
        EXPECT_EQ(std::u16string(r->cooked.query_string, r->cooked.query_string_length / 2), u"?x=%41&y");
        EXPECT_EQ(std::string(r->raw_url, r->raw_url_length), "/app/a%20b/c?x=%41&y");
        EXPECT_EQ(std::string(r->headers.known_headers[header_content_length].raw_value), "100000");
        ASSERT_EQ(r->headers.unknown_header_count, 1u);
        EXPECT_EQ(std::string(r->headers.unknown_headers[0].name), "X-Extra");
        ASSERT_NE(r->address.remote_address, nullptr);
        EXPECT_EQ(r->address.remote_address->sa_family, AF_INET);
        EXPECT_EQ(r->address.local_address->sa_family, AF_INET);

        std::string body;
        // Smaller than the body on purpose: 100000 bytes need at least 15 reads, 14 full ones
        // giving 98000 and one more for the last 2000.
        char piece[7000];
        uint32_t n = 0;
        uint32_t result;
        while ((result = http_receive_request_entity_body(queue, r->id, 0, piece, sizeof piece, &n, nullptr)) ==
               no_error)
            body.append(piece, n);
        // The end of the body is reported as a result of its own, so the loop stopping for any
        // other failure is caught here.
        EXPECT_EQ(result, error_handle_eof);
        EXPECT_EQ(body, post);

        http_response_v1 response;
        response.status_code = 200;
        // The response holds pointers into this string, and the chunk further down into text, so
        // both must live until their send calls return.
        const std::string type = "text/plain";
        response.headers.known_headers[header_content_type] = {uint16_t(type.size()), type.c_str()};
        // The flag announces that a body follows; the entity-body call below passes 0 for its
        // flags and so ends the response.
        EXPECT_EQ(http_send_http_response(queue, r->id, send_response_flag_more_data, &response, nullptr, nullptr,
                                          nullptr, 0, nullptr, nullptr),
                  no_error);
        const std::string text = "answer";
        data_chunk chunk;
        chunk.buffer = text.data();
        chunk.buffer_length = uint32_t(text.size());
        EXPECT_EQ(http_send_response_entity_body(queue, r->id, 0, 1, &chunk, nullptr, nullptr, 0, nullptr, nullptr),
                  no_error);
        c.t.join();
        // Gives the client's destructor something it can join, since the real thread has just been
        // joined.
        c.t = std::thread([] {});
        EXPECT_EQ(c.status, 200);
        answer = c.body;
    }
    EXPECT_EQ(answer, "answer");
}

TEST_F(http_api_test, requests_left_unanswered_get_503_when_the_queue_closes)
{
    // Another queue keeps the port's listener while this one closes.
    queue_handle other = nullptr;
    ASSERT_EQ(http_create_http_handle(&other, 0), no_error);
    ASSERT_EQ(http_add_url(other, wide("http://+:" + std::to_string(port) + "/other/").c_str(), nullptr), no_error);
    ASSERT_EQ(http_add_url(queue, wide(base).c_str(), nullptr), no_error);
    long status = 0;
    {
        // No post data, so this is a GET; it is received below but deliberately never answered.
        client c("http://127.0.0.1:" + std::to_string(port) + "/app/x", "");
        std::vector<uint64_t> buffer(16 * 1024);
        uint32_t got = 0;
        ASSERT_EQ(http_receive_http_request(queue, 0, 0, reinterpret_cast<http_request_v2*>(buffer.data()),
                                            uint32_t(buffer.size() * 8), &got, nullptr),
                  no_error);
        // Closing the queue has to answer the request still pending on it. The other queue stays
        // open until the status has been read.
        http_close_queue(queue);
        queue = nullptr;
        c.t.join();
        c.t = std::thread([] {});
        status = c.status;
    }
    EXPECT_EQ(status, 503);
    http_close_queue(other);
}

}  // namespace
