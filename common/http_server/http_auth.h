// http_auth.h: the server side of HTTP Basic and MD5 Digest authentication
// (qop "auth" and the older form without it) with the nonces it issued and
// the nonce counts already used.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/sync/mutex_auto.h"
#include "common/timer/base_timer.h"

namespace cl {

inline constexpr uint32_t auth_scheme_basic = 1;
inline constexpr uint32_t auth_scheme_digest = 2;

// The server keeps one with schemes, password and realm; each request fills
// a copy with its method, Authorization value and escaped URI.
struct auth_request {
    uint32_t schemes = 0;   // bit 0 Basic, bit 1 Digest
    std::string password;
    std::string method;
    std::string authorization;
    std::string realm;
    std::string uri;
    // The request's target as the client sent it (path and query); the uri
    // of a Digest response must be this one, so that a response is not
    // taken for another request.
    std::string request_uri;
};

std::string md5_hex(const std::string& text);
std::string md5_hex_pair(const std::string& a, const std::string& b);
std::string quote_string(const std::string& text);
std::string bytes_to_hex(const void* bytes, std::size_t count);

class http_auth {
public:
    struct nonce_entry {
        uint32_t nc_seen = 0;   // bit n-1: nonce count n (1 to 32) was accepted
        int64_t created = 0;    // seconds since 1970, UTC
    };

    // server_id sets this instance apart from others and from earlier runs.
    explicit http_auth(std::string server_id);
    // Cancels the purge job, waiting for a running purge.
    ~http_auth();
    http_auth(const http_auth&) = delete;
    http_auth& operator=(const http_auth&) = delete;

    // True when the request is authenticated; auth_info then holds the Digest
    // authentication information (unchanged after Basic), else the Digest
    // challenge (unchanged when Digest is not accepted).
    bool check(const auth_request& request, std::string& auth_info);
    // "Basic realm=..." for scheme 1, the full Digest challenge otherwise.
    void challenge(std::string& out, uint32_t scheme, const auth_request& request, bool stale);
    void new_nonce(std::string& out);
    // (user, password) of a Basic value; both empty when it is not usable.
    static std::pair<std::string, std::string> parse_basic(const std::string& value);
    // Drops every nonce issued more than 900 seconds ago.
    void purge_cache_job();
    // Adds purge_cache_job on the "slow" timer every period_ms.
    void arm_purge(uint32_t period_ms);
    // A random text for server_id: two hexadecimal numbers run together.
    static std::string make_server_id();

    std::size_t nonce_count();

    // Nonces remembered at most; a new one beyond it pushes out the oldest,
    // so that requests without credentials cannot grow the table for the
    // 900 seconds a nonce lives.
    std::size_t max_nonces = 4096;

private:
    std::string opaque(const std::string& realm) const;

    std::map<std::string, nonce_entry> nonces;
    std::deque<std::string> issued;   // the nonces in the order they were issued
    lock_type lock;   // guards nonces and issued; re-entered by the challenges of a check
    timer_handle purge_timer{nullptr};
    std::string server_id;
};

// Seconds since 1970 by the machine's clock (the fake clock in tests).
int64_t unix_time_now();

}  // namespace cl
#endif
