// http_reserve_tool.cpp: a second process for the tests: registers the URL
// given as its argument on a queue of its own, prints the result number and,
// when it succeeded, keeps the URL until its standard input ends.
#include <cstdio>
#include <string>

#include "platform/http/server/http_api.h"
#include "platform/machine/text.h"

int main(int argc, char** argv)
{
    if (argc < 2) return 2;
    http_api::set_loopback_only(true);
    http_api::http_initialize({1, 0}, http_api::initialize_server, nullptr);
    http_api::queue_handle q = nullptr;
    if (http_api::http_create_http_handle(&q, 0) != http_api::no_error) return 3;
    std::u16string url;
    machine::to_utf16(argv[1], url);
    const uint32_t result = http_api::http_add_url(q, url.c_str(), nullptr);
    std::printf("%u\n", result);
    std::fflush(stdout);
    if (result == http_api::no_error)
        while (std::getchar() != EOF) {}
    http_api::http_close_queue(q);
    return 0;
}
