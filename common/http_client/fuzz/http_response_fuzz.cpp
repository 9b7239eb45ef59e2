// http_response_fuzz.cpp: random bytes as the answer of a loopback server to
// the HTTP client: status line, headers, redirects and body read back into
// the request; nothing may read past what arrived.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/http_client/http_request.h"
#include "common/http_client/tests/loopback_server.h"
#include "platform/machine/test_root.h"

namespace {

std::mutex answer_lock;
std::string answer;

struct fuzz_world {
    machine::test_root root;   // the second attempt reads the user's proxy settings there
    http_test::plain_server server{[](const http_test::received_request&) {
        std::lock_guard<std::mutex> guard(answer_lock);
        return answer;
    }};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static auto* world = new fuzz_world;
    {
        std::lock_guard<std::mutex> guard(answer_lock);
        answer.assign(reinterpret_cast<const char*>(data), size);
    }
    cl::http_request request;
    request.connect_timeout = 2000;
    request.execute(world->server.url("/f"));
    return 0;
}
