// l7_hello_fuzz.cpp: the readers of length fields (TLS hellos, QUIC client
// hellos, DNS answers, the HTTP follow-up) over the input cut at every
// length up to 600 bytes and whole, each in an exact-size buffer.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "driver/classify/l7/l7_detectors.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t cuts = std::min<size_t>(size, 600);
    for (size_t k = 1; k <= cuts + 1; ++k) {
        const size_t n = k > cuts ? size : k;
        const std::vector<uint8_t> bytes(data, data + n);
        const int direction = data[0] & 1;
        l7_tls_step tls;
        tls.detect(direction, bytes.data(), uint32_t(n));
        if (tls.host.size() > n || tls.application_protocol.size() > n)
            std::abort();
        l7_quic_step quic;
        quic.detect(direction, bytes.data(), uint32_t(n));
        if (quic.host.size() > n)
            std::abort();
        rdns_cache cache;
        l7_dns_step dns;
        dns.cache = &cache;
        dns.detect(direction, bytes.data(), uint32_t(n));
        l7_http_follow_up http;
        http.detect(direction, bytes.data(), uint32_t(n));
    }
    return 0;
}
