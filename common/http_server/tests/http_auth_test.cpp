// http_auth_test.cpp: Basic and Digest checks, challenges, nonce counts,
// stale nonces and the purge, driven as a client would drive them.
#include "common/http_server/http_auth.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/url/url_text.h"
#include "platform/nt/clock.h"

namespace {

using cl::md5_hex;

// Plays the client's part in Digest and works out every hash itself, so that a test compares two
// separate calculations. The defaults match those of request_for (realm, method, uri, password),
// so changing one field gives exactly one mismatch. take has to run before header: nonce and
// opaque start empty, and no server has issued an empty nonce.
struct digest_client {
    std::string user = "admin", password = "secret", realm = "korvalune", method = "GET", uri = "/stats";
    std::string nonce, opaque, cnonce = "0a4f113b";

    // Takes nonce and opaque from a challenge.
    void take(const std::string& challenge)
    {
        nonce = cl::header_param(challenge, "nonce");
        opaque = cl::header_param(challenge, "opaque");
    }
    // Writes nc into both the hash and the header exactly as given, so "0000000a" and "0000000A"
    // give different but correctly computed responses for the same count. An empty qop selects the
    // older form, which hashes only HA1, nonce and HA2 and leaves qop, nc and cnonce out of the
    // header.
    std::string header(const std::string& nc, const std::string& qop = "auth") const
    {
        const std::string ha1 = md5_hex(user + ":" + realm + ":" + password);
        // The client's own uri is hashed here. A client made for another address therefore still
        // sends a response that is consistent in itself.
        const std::string ha2 = md5_hex(method + ":" + uri);
        const std::string response = qop.empty() ? md5_hex(ha1 + ":" + nonce + ":" + ha2)
                                                 : md5_hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop +
                                                           ":" + ha2);
        std::string h = "Digest username=\"" + user + "\", realm=\"" + realm + "\", nonce=\"" + nonce +
                        "\", uri=\"" + uri + "\", response=\"" + response + "\", opaque=\"" + opaque + "\"";
        if (!qop.empty()) h += ", qop=" + qop + ", nc=" + nc + ", cnonce=\"" + cnonce + "\"";
        return h;
    }
};

// Builds what the server would hand to check for GET /stats. schemes is a bit mask: 1 allows
// Basic, 2 allows Digest, 3 both. uri and request_uri are separate fields; a test that wants the
// client's uri to differ from the request's changes request_uri alone.
cl::auth_request request_for(uint32_t schemes, const std::string& authorization, const std::string& password = "secret")
{
    cl::auth_request r;
    r.schemes = schemes;
    r.password = password;
    r.realm = "korvalune";
    r.method = "GET";
    r.uri = "/stats";
    r.request_uri = "/stats";
    r.authorization = authorization;
    return r;
}

// "Basic " and the Base64 of user:password.
std::string basic(const std::string& user_password)
{
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap round for an empty or one-byte text. The
    // six bytes of "bob:pw" take two rounds and give "Ym9iOnB3", without padding.
    for (; i + 2 < user_password.size(); i += 3) {
        // The casts to uint8_t keep bytes from 0x80 up from being sign-extended into the
        // neighbouring bits.
        const uint32_t v = uint32_t(uint8_t(user_password[i])) << 16 | uint32_t(uint8_t(user_password[i + 1])) << 8 |
                           uint8_t(user_password[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with four zero bits. In
    // "u:pw" the last byte is 'w', 0x77, which splits into 29 and 48 and so gives "dw==".
    if (i + 1 == user_password.size()) {
        const uint32_t v = uint32_t(uint8_t(user_password[i])) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == user_password.size()) {
        // Two bytes left: 16 bits need three characters, the last padded with two zero bits, and
        // one "=".
        const uint32_t v = uint32_t(uint8_t(user_password[i])) << 16 | uint32_t(uint8_t(user_password[i + 1])) << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return "Basic " + out;
}

TEST(http_auth, helpers)
{
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_EQ(cl::md5_hex_pair("a", "b"), md5_hex("a:b"));
    EXPECT_EQ(cl::quote_string("x\"y"), "\"x\"y\"");
    // The zero byte must still give two digits, and 0x9f and 0xff must not come out sign-extended.
    const uint8_t bytes[] = {0x00, 0x9f, 0xff};
    EXPECT_EQ(cl::bytes_to_hex(bytes, 3), "009fff");
}

TEST(http_auth, parse_basic)
{
    struct row { std::string value, user, password; };
    // The scheme's name is matched in either case and may be followed by several spaces; substr(6)
    // cuts off "Basic " to build that row. Only the first colon separates, so " bob : p:w " gives
    // "bob" and "p:w" once both sides are trimmed. A value that cannot be split gives two empty
    // strings rather than an error.
    const row rows[] = {
        {basic("bob:pw"), "bob", "pw"},
        {"basic  " + basic("bob:pw").substr(6), "bob", "pw"},
        {basic(" bob : p:w "), "bob", "p:w"},
        {basic("nocolon"), "", ""},
        {"Basi", "", ""},
        {"Digest username=\"x\"", "", ""},
        {"", "", ""},
    };
    for (const row& r : rows) {
        const auto p = cl::http_auth::parse_basic(r.value);
        EXPECT_EQ(p.first, r.user) << r.value;
        EXPECT_EQ(p.second, r.password) << r.value;
    }
}

TEST(http_auth, basic_is_accepted_only_where_allowed)
{
    cl::http_auth auth("id1");
    struct row { uint32_t schemes; std::string header, password; bool ok; };
    // The user name is not compared, but it must not be empty. The password must match and must
    // not be empty either, even where the configured one is. With schemes 2 a correct Basic answer
    // is refused.
    const row rows[] = {
        {1, basic("anyone:secret"), "secret", true},
        {3, basic("anyone:secret"), "secret", true},
        {1, basic(":secret"), "secret", false},
        {2, basic("anyone:secret"), "secret", false},
        {1, basic("anyone:wrong"), "secret", false},
        {1, basic("anyone:"), "", false},
    };
    for (const row& r : rows) {
        std::string info = "unchanged";
        EXPECT_EQ(auth.check(request_for(r.schemes, r.header, r.password), info), r.ok) << r.header;
        // Where Digest is allowed too, a refusal writes a new challenge into info, so only the
        // rows with Basic alone are held to an untouched text.
        if (r.schemes == 1) {
            EXPECT_EQ(info, "unchanged");
        }
    }
}

TEST(http_auth, challenge_text)
{
    cl::http_auth auth("id1");
    std::string text;
    // The second argument picks the scheme of this one challenge, even though the request allows
    // both.
    auth.challenge(text, 1, request_for(3, ""), false);
    EXPECT_EQ(text, "Basic realm=\"korvalune\"");
    auth.challenge(text, 2, request_for(3, ""), true);
    const std::string nonce = cl::header_param(text, "nonce");
    // The nonce is an MD5 in hex, hence 32 characters. It cannot be known beforehand, so it is
    // read from the text and put back into the expected value below.
    ASSERT_EQ(nonce.size(), 32u);
    // opaque is the MD5 of the realm directly followed by the server id, with nothing between
    // them: "korvalune" and "id1".
    EXPECT_EQ(text, "Digest realm=\"korvalune\", domain=\"/stats\", nonce=\"" + nonce + "\", opaque=\"" +
                        md5_hex("korvaluneid1") + "\", stale=true, qop=\"auth\"");
    // One nonce after two challenges: the Basic one issued none.
    EXPECT_EQ(auth.nonce_count(), 1u);
}

TEST(http_auth, digest_with_nonce_counts)
{
    cl::http_auth auth("id1");
    digest_client client;
    std::string info;
    // A refused check leaves a complete challenge in info, so the client can take its nonce from
    // there without a call to challenge.
    EXPECT_FALSE(auth.check(request_for(3, ""), info));           // no username: a fresh challenge
    EXPECT_NE(info.find("stale=false"), std::string::npos);
    client.take(info);

    auto check = [&](const std::string& header, std::string& out) { return auth.check(request_for(3, header), out); };
    ASSERT_TRUE(check(client.header("00000001"), info));
    const std::string ha1 = md5_hex("admin:korvalune:secret");
    // rspauth is built like the client's response but with an empty method, so its last part is
    // the MD5 of ":/stats". It shows the client that the server knows the password too.
    const std::string rspauth = md5_hex(ha1 + ":" + client.nonce + ":00000001:" + client.cnonce + ":auth:" +
                                        md5_hex(":/stats"));
    EXPECT_EQ(info, "qop=\"auth\", rspauth=\"" + rspauth + "\", cnonce=\"" + client.cnonce + "\", nc=00000001");

    // A replay of the same count is refused with stale=true; another count passes.
    EXPECT_FALSE(check(client.header("00000001"), info));
    EXPECT_NE(info.find("stale=true"), std::string::npos);
    // Counts are read as hexadecimal and need not follow one another: 1 is followed by 10. The
    // client still uses its first nonce, since the challenges of the refusals are not taken.
    EXPECT_TRUE(check(client.header("0000000a"), info));   // count 10
    // The response itself is correct, because the client hashed "0000000A". It is refused since
    // the number 10 has been used.
    EXPECT_FALSE(check(client.header("0000000A"), info));  // the same count
    EXPECT_TRUE(check(client.header("00000020"), info));   // 32, the last
    EXPECT_FALSE(check(client.header("00000021"), info));  // 33
    EXPECT_NE(info.find("stale=true"), std::string::npos);
    // Zero lies below the first valid count. As with 33, the answer is stale=true, which tells a
    // client to repeat with a new nonce and not to ask for the password again.
    EXPECT_FALSE(check(client.header("00000000"), info));
    EXPECT_NE(info.find("stale=true"), std::string::npos);
}

TEST(http_auth, digest_refusals_are_not_stale)
{
    // Two instances with different ids, so that a challenge of one can be shown to the other.
    cl::http_auth auth("id1"), other("id2");
    std::string challenge;
    auth.challenge(challenge, 2, request_for(3, ""), false);
    digest_client good;
    good.take(challenge);

    struct row { const char* what; digest_client client; };
    std::vector<row> rows;
    {
        // Each row starts as a copy of the good client and spoils one thing, so a refusal has one
        // cause.
        digest_client c = good;
        c.password = "wrong";
        rows.push_back({"wrong password", c});
    }
    {
        digest_client c = good;
        c.realm = "Korvalune";
        rows.push_back({"realm in another case", c});
    }
    {
        digest_client c = good;
        c.opaque = md5_hex("korvaluneid2");
        rows.push_back({"opaque of another instance", c});
    }
    {
        digest_client c = good;
        // Has the right length and form, so only the lookup among the issued nonces can refuse it.
        c.nonce = std::string(32, 'a');
        rows.push_back({"nonce never issued", c});
    }
    {
        digest_client c = good;
        std::string foreign;
        other.challenge(foreign, 2, request_for(3, ""), false);
        c.take(foreign);
        rows.push_back({"challenge of another instance", c});
    }
    for (const row& r : rows) {
        std::string info;
        EXPECT_FALSE(auth.check(request_for(3, r.client.header("00000001")), info)) << r.what;
        EXPECT_NE(info.find("stale=false"), std::string::npos) << r.what;
    }
    std::string info;
    EXPECT_FALSE(auth.check(request_for(3, good.header("00000001", "auth-int")), info));
    EXPECT_NE(info.find("stale=false"), std::string::npos);
    // The refused attempts above used this same nonce and count. That it passes now shows that a
    // refusal does not use up a count.
    EXPECT_TRUE(auth.check(request_for(3, good.header("00000001")), info));
}

TEST(http_auth, older_digest_without_qop)
{
    cl::http_auth auth("id1");
    std::string challenge;
    auth.challenge(challenge, 2, request_for(2, ""), false);
    digest_client client;
    client.take(challenge);
    std::string info;
    // Without qop there is no count and no cnonce in the request, and so none in the information
    // that comes back.
    ASSERT_TRUE(auth.check(request_for(2, client.header("", "")), info));
    const std::string ha1 = md5_hex("admin:korvalune:secret");
    EXPECT_EQ(info, "qop=\"auth\", rspauth=\"" + md5_hex(ha1 + ":" + client.nonce + ":" + md5_hex(":/stats")) + "\"");
    EXPECT_TRUE(auth.check(request_for(2, client.header("", "")), info));   // no counts to replay
}

TEST(http_auth, empty_password_only_for_digest)
{
    cl::http_auth auth("id1");
    std::string challenge, info;
    auth.challenge(challenge, 2, request_for(3, "", ""), false);
    digest_client client;
    client.password = "";
    client.take(challenge);
    // This refusal issues a nonce of its own into info; the client keeps the one it took before.
    EXPECT_FALSE(auth.check(request_for(3, basic("user:"), ""), info));
    EXPECT_TRUE(auth.check(request_for(3, client.header("00000001"), ""), info));
}

TEST(http_auth, only_basic_gives_no_challenge)
{
    cl::http_auth auth("id1");
    std::string info = "unchanged";
    // With Digest not allowed, the Digest header is not followed up and no challenge is written.
    EXPECT_FALSE(auth.check(request_for(1, "Digest username=\"a\""), info));
    EXPECT_EQ(info, "unchanged");
}

TEST(http_auth, purge_drops_nonces_older_than_900_seconds)
{
    // The clock moves only by advance, so the age of a nonce is exact to the second.
    nt::fake_clock clock;
    cl::http_auth auth("id1");
    std::string challenge, info;
    auth.challenge(challenge, 2, request_for(3, ""), false);
    digest_client client;
    client.take(challenge);
    clock.advance(std::chrono::seconds(900));
    auth.purge_cache_job();
    EXPECT_EQ(auth.nonce_count(), 1u);   // exactly 900 s old stays
    EXPECT_TRUE(auth.check(request_for(3, client.header("00000001")), info));
    clock.advance(std::chrono::seconds(1));
    auth.purge_cache_job();
    // Count 2 has not been used, so only the purged nonce can cause the refusal. An unknown nonce
    // gives stale=false.
    EXPECT_FALSE(auth.check(request_for(3, client.header("00000002")), info));
    EXPECT_NE(info.find("stale=false"), std::string::npos);
    EXPECT_EQ(auth.nonce_count(), 1u);   // only the new challenge's nonce
}

TEST(http_auth, a_digest_response_counts_only_for_the_request_it_was_made_for)
{
    // The response is right for its own uri, which is not the request's.
    struct row { const char* what; std::string client_uri, request_uri, nc, qop; bool ok; };
    const row rows[] = {
        {"with qop, same uri", "/stats", "/stats", "00000001", "auth", true},
        {"without qop, same uri", "/stats", "/stats", "", "", true},
        {"with qop, other path", "/admin", "/stats", "00000001", "auth", false},
        {"without qop, other path", "/admin", "/stats", "", "", false},
        {"without qop, other query", "/stats?a=1", "/stats?a=2", "", "", false},
    };
    for (const row& r : rows) {
        // A new instance for each row, so that no nonce or count carries over.
        cl::http_auth auth("id1");
        std::string challenge, info;
        auth.challenge(challenge, 2, request_for(3, ""), false);
        digest_client client;
        // Set before header is called, since the uri goes into the hash. The last row differs only
        // behind the "?", which shows that the query is compared as well.
        client.uri = r.client_uri;
        client.take(challenge);
        cl::auth_request request = request_for(3, client.header(r.nc, r.qop));
        request.request_uri = r.request_uri;
        EXPECT_EQ(auth.check(request, info), r.ok) << r.what;
        if (!r.ok) {
            EXPECT_NE(info.find("stale=false"), std::string::npos) << r.what;
        }
    }
}

TEST(http_auth, the_nonce_table_is_bounded_oldest_out)
{
    nt::fake_clock clock;
    cl::http_auth auth("id1");
    auth.max_nonces = 3;
    std::vector<digest_client> clients(5);
    for (digest_client& c : clients) {
        std::string challenge;
        auth.challenge(challenge, 2, request_for(3, ""), false);
        c.take(challenge);
        // One second between the challenges gives each nonce its own age.
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_EQ(auth.nonce_count(), 3u);
    std::string info;
    // The two oldest are gone (refused as unknown, stale=false); the newest
    // three are still accepted. Each refusal issues a new nonce, which again
    // pushes out the oldest.
    EXPECT_TRUE(auth.check(request_for(3, clients[4].header("00000001")), info));
    EXPECT_TRUE(auth.check(request_for(3, clients[3].header("00000001")), info));
    EXPECT_TRUE(auth.check(request_for(3, clients[2].header("00000001")), info));
    EXPECT_FALSE(auth.check(request_for(3, clients[1].header("00000001")), info));
    EXPECT_NE(info.find("stale=false"), std::string::npos);
    EXPECT_FALSE(auth.check(request_for(3, clients[0].header("00000001")), info));
    EXPECT_EQ(auth.nonce_count(), 3u);
    // The purge keeps the order list in step with the table.
    clock.advance(std::chrono::seconds(1000));
    auth.purge_cache_job();
    EXPECT_EQ(auth.nonce_count(), 0u);
    // Five new challenges after the purge end at three again. Entries left behind in the order
    // list would be dropped in place of live nonces, and the table would grow past its bound.
    for (int i = 0; i < 5; ++i) {
        std::string challenge;
        auth.challenge(challenge, 2, request_for(3, ""), false);
    }
    EXPECT_EQ(auth.nonce_count(), 3u);
}

TEST(http_auth, nonces_and_server_ids_draw_from_the_temporary_name_pair)
{
    nt::fake_clock clock;
    // The same seed replays the same numbers: the first two go into the server id, the third into
    // the nonce. Constructing http_auth must not draw a number, or the third would no longer fit.
    cl::seed_temp_names(987654321);
    const uint64_t first = cl::temp_name_number(), second = cl::temp_name_number();
    const uint64_t third = cl::temp_name_number();
    cl::seed_temp_names(987654321);
    const std::string id = cl::http_auth::make_server_id();
    // Only the low 32 bits of each number are used, in hexadecimal and without leading zeros.
    EXPECT_EQ(id, cl::format("%x%x", uint32_t(first), uint32_t(second)));
    cl::http_auth auth(id);
    std::string nonce;
    auth.new_nonce(nonce);
    // The time is part of the hash; the fake clock keeps it the same for the nonce and for the
    // expected value.
    EXPECT_EQ(nonce, md5_hex(cl::format("%x:%?:%?", cl::unix_time_now(), third, id)));
}

}  // namespace
