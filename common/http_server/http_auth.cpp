// http_auth.cpp: Basic and Digest checks, challenges, nonces and their purge.
#include "common/http_server/http_auth.h"

#if !KORVALUNE_KERNEL
#include <algorithm>

#include "common/digest/md5.h"
#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/security/secret_compare.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/text/base64.h"
#include "common/timer/global_timers.h"
#include "common/url/url_text.h"
#include "platform/win32/sync/time.h"

namespace cl {

namespace {

// Issues the nonces that Digest challenges carry and checks Authorization values against them. A
// challenge stores its new nonce in a map for look-up and in a queue that keeps the order of
// issue, and both change under one lock. A check finds the nonce again, compares the fields the
// client echoes, recomputes the response hash and marks the nonce count as used. A refused Digest
// check goes straight into a new challenge, and a timed purge drops nonces past this lifetime.
constexpr int64_t nonce_lifetime_s = 900;

void trim_blanks(std::string& s)
{
    trim_left(s);
    trim_right(s);
}

}  // namespace

int64_t unix_time_now()
{
    win::filetime ft;
    win::get_system_time_as_file_time(&ft);
    const uint64_t t = (uint64_t(ft.high_date_time) << 32) | ft.low_date_time;
    // File time counts 100 ns ticks from 1601, so ten million make a second; the constant is the
    // seconds from 1601 to 1970. 116444736000000000 ticks give 0.
    return int64_t(t / 10'000'000) - 11'644'473'600;
}

std::string bytes_to_hex(const void* bytes, std::size_t count)
{
    // Digest hashes take this text as input to further hashes, so the digits must stay lower case:
    // 0x3A gives "3a".
    static constexpr char hex[] = "0123456789abcdef";
    const auto* p = static_cast<const uint8_t*>(bytes);
    std::string out;
    out.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        out += hex[p[i] >> 4];
        out += hex[p[i] & 15];
    }
    return out;
}

std::string md5_hex(const std::string& text)
{
    md5_context ctx;
    uint8_t digest[16];
    md5_digest(ctx, text.data(), text.size(), digest);
    return bytes_to_hex(digest, sizeof digest);
}

std::string md5_hex_pair(const std::string& a, const std::string& b)
{
    return md5_hex(a + ":" + b);
}

std::string quote_string(const std::string& text)
{
    return "\"" + text + "\"";
}

http_auth::http_auth(std::string id) : server_id(std::move(id)) {}

http_auth::~http_auth()
{
    // The timer's callback holds a bare pointer to this object, so it has to be gone before the
    // table and the lock are destroyed.
    cancel_timer(&purge_timer, true);
}

// The generator pair is the temporary names' one, seeded once when the
// library loads from the system description.
std::string http_auth::make_server_id()
{
    const uint64_t first = temp_name_number();
    return format("%x%x", uint32_t(first), uint32_t(temp_name_number()));
}

std::string http_auth::opaque(const std::string& realm) const
{
    // Nothing is stored for this value: check computes it again from the realm and the server id
    // and compares.
    return md5_hex(realm + server_id);
}

std::pair<std::string, std::string> http_auth::parse_basic(const std::string& value)
{
    if (value.size() < 5 || strnicmp_len(value.data(), 5, "Basic", 5) != 0) return {};
    std::string rest = value.substr(5);
    trim_left(rest);
    const std::string decoded = base64_decode(rest);
    // The first colon splits, so a password may contain colons: "dTpw" decodes to "u:p", and a
    // decoded "u:a:b" gives the password "a:b".
    const std::size_t colon = decoded.find(':');
    if (colon == std::string::npos) return {};
    std::string user = decoded.substr(0, colon), password = decoded.substr(colon + 1);
    trim_blanks(user);
    trim_blanks(password);
    return {std::move(user), std::move(password)};
}

void http_auth::new_nonce(std::string& out)
{
    const int64_t now = unix_time_now();
    const uint64_t random = temp_name_number();
    out = md5_hex(format("%x:%?:%?", now, random, server_id));
    mutex_auto guard(&lock);
    // Makes room before inserting: with 4096 nonces and a limit of 4096 the oldest goes and the
    // new one is the 4096th. A limit of 0 counts as 1.
    while (!issued.empty() && nonces.size() >= std::max<std::size_t>(max_nonces, 1)) {
        nonces.erase(issued.front());
        issued.pop_front();
    }
    // A nonce text that is already in the table gets a fresh entry but no second place in the
    // queue, which would otherwise name it twice.
    if (nonces.insert_or_assign(out, nonce_entry{0, now}).second) issued.push_back(out);
}

void http_auth::challenge(std::string& out, uint32_t scheme, const auth_request& request, bool stale)
{
    std::string text = "realm=" + quote_string(request.realm);
    if (scheme == auth_scheme_digest) {
        std::string nonce;
        new_nonce(nonce);
        text += ", domain=" + quote_string(request.uri);
        text += ", nonce=" + quote_string(nonce);
        text += ", opaque=" + quote_string(opaque(request.realm));
        // By the Digest standard stale=true tells the client that a retry with the new nonce is
        // enough, without asking the user again.
        text += stale ? ", stale=true" : ", stale=false";
        text += ", qop=\"auth\"";
    }
    out = (scheme == auth_scheme_basic ? "Basic " : "Digest ") + text;
}

bool http_auth::check(const auth_request& request, std::string& auth_info)
{
    const auto basic = parse_basic(request.authorization);
    // The settings hold no user name, so a Basic one just has to be non-empty and the password
    // decides. An empty password does not pass here, even if the configured one is empty.
    if ((request.schemes & auth_scheme_basic) && !basic.first.empty() && !basic.second.empty() &&
        secrets_equal(basic.second, request.password))
        return true;
    if (!(request.schemes & auth_scheme_digest)) return false;

    // The challenge adds a nonce and may push out the oldest, possibly the one being checked, so
    // the iterator below must not be used after a refusal.
    auto refuse = [&](bool stale) {
        challenge(auth_info, auth_scheme_digest, request, stale);
        return false;
    };
    const std::string& value = request.authorization;
    const std::string username = header_param(value, "username");
    if (username.empty()) return refuse(false);

    // Held from the look-up of the nonce to the update of its counts, so that
    // neither the purge nor a second request with the same count comes between.
    mutex_auto guard(&lock);
    const std::string nonce = header_param(value, "nonce");
    const auto it = nonces.find(nonce);
    if (it == nonces.end()) return refuse(false);
    if (header_param(value, "opaque") != opaque(request.realm)) return refuse(false);
    const std::string qop = header_param(value, "qop");
    if (!qop.empty() && qop != "auth") return refuse(false);
    const std::string realm = header_param(value, "realm");
    if (realm != request.realm) return refuse(false);
    const std::string uri = header_param(value, "uri");
    if (uri != request.request_uri) return refuse(false);

    const std::string cnonce = header_param(value, "cnonce");
    const std::string nc = header_param(value, "nc");
    const std::string ha1 = md5_hex(username + ":" + realm + ":" + request.password);
    // Serves both directions: with the method in ha2 it gives the response expected from the
    // client, with an empty method the rspauth that shows the client that the server knows the
    // password.
    auto digest = [&](const std::string& ha2) {
        return qop.empty() ? md5_hex_pair(ha1, nonce + ":" + ha2)
                           : md5_hex_pair(ha1, nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
    };
    const std::string expected = digest(md5_hex(request.method + ":" + uri));
    if (!secrets_equal(header_param(value, "response"), expected)) return refuse(false);
    const std::string rspauth = digest(md5_hex(":" + uri));

    std::string info = "qop=\"auth\", rspauth=" + quote_string(rspauth);
    // Without qop the response covers no nonce count, so the entry's used counts stay as they are.
    if (qop.empty()) {
        auth_info = std::move(info);
        return true;
    }
    const int32_t count = narrow_str_to_int(nc, false);
    // The range test comes first because it keeps the shift within 32 bits. Count 3 tests and sets
    // bit value 4, so a second request with count 3 is refused as stale. Counts are marked after
    // the hash has matched, so a wrong response uses none up.
    if (count < 1 || count > 32 || (it->second.nc_seen & (1u << (count - 1)))) return refuse(true);
    it->second.nc_seen |= 1u << (count - 1);
    auth_info = info + ", cnonce=" + quote_string(cnonce) + ", nc=" + nc;
    return true;
}

void http_auth::purge_cache_job()
{
    const int64_t now = unix_time_now();
    mutex_auto guard(&lock);
    for (auto it = nonces.begin(); it != nonces.end();) {
        if (it->second.created < now - nonce_lifetime_s) it = nonces.erase(it);
        else ++it;
    }
    // Brings the queue back in step with the map; names left behind would make new_nonce pop
    // entries without freeing any room.
    std::erase_if(issued, [&](const std::string& n) { return !nonces.count(n); });
}

void http_auth::arm_purge(uint32_t period_ms)
{
    add_timer(&slow_timer, &purge_timer, [this] { purge_cache_job(); }, period_ms, 0);
}

std::size_t http_auth::nonce_count()
{
    mutex_auto guard(&lock);
    return nonces.size();
}

}  // namespace cl
#endif
