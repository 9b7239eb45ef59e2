// l7_tls_test.cpp: TLS detection from the hellos of both directions: server
// names, protocol choice, use_srtp, SSL 2.0 hellos, failing versions, and
// hellos cut short or with lengths past their end.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// Hellos are built from the inside out: extension bodies are wrapped with type and length, placed
// in a client or server hello, and that goes into a handshake message and a record. Each wrapper
// computes its length from the bytes it gets, so the results are consistent unless a test cuts
// them or writes a bad length by hand. The pair table plays both directions through a whole TCP
// detector and compares id, data and host. The tests of damaged hellos drive the TLS step alone
// and look at the names it stored.
std::string extension(uint32_t type, const std::string& body)
{
    return be16(type) + be16(uint32_t(body.size())) + body;
}

// Three lengths are nested here: the name, the list and the extension body. For the name "x" the
// entry has 4 bytes, the list length is 4, the body is 6 bytes and the whole extension is 10.
std::string sni(const std::vector<std::string>& names)
{
    std::string list;
    for (const std::string& n : names)
        list += bytes({0}) + be16(uint32_t(n.size())) + n;
    return extension(0, be16(uint32_t(list.size())) + list);
}

// The list holds a single name, so its length is the name plus its one length byte. For "h2" the
// list length is 3 and the body has 5 bytes. The name must stay below 256 bytes to fit that byte.
std::string alpn(const std::string& name)
{
    return extension(16, be16(uint32_t(name.size() + 1)) + bytes({int(name.size())}) + name);
}

// Unlike ALPN, no list length comes before the names; the extension length alone bounds them.
// "http/1.1" and "spdy/2" make 9 + 7 = 16 bytes.
std::string npn(const std::vector<std::string>& names)
{
    std::string body;
    for (const std::string& n : names)
        body += bytes({int(n.size())}) + n;
    return extension(0x3374, body);
}

// A profile list of 2 bytes, its one profile, and an empty key identifier.
const std::string srtp = extension(14, bytes({0, 2, 0, 1, 0}));

// minor goes only into the record header; both hello builders write 3.3 inside the hello. Type is
// 1 for a client hello and 2 for a server hello. A client hello of 45 bytes without extensions
// becomes 49 with the handshake header and 54 with the record header.
std::string record(int minor, int type, const std::string& hello)
{
    const uint32_t n = uint32_t(hello.size());
    const std::string handshake = bytes({type, int(n >> 16), int(n >> 8 & 0xFF), int(n & 0xFF)}) + hello;
    return bytes({0x16, 3, minor}) + be16(uint32_t(handshake.size())) + handshake;
}

std::string client_hello(int minor, const std::string& extensions, int session_id = 0)
{
    // A session id moves all later fields, so the row with 32 bytes shows that the parser skips it
    // by its length.
    std::string hello = bytes({3, 3}) + std::string(32, 'r') + bytes({session_id}) + std::string(size_t(session_id), 's');
    // Two cipher suites take 4 bytes, followed by a list with one compression method.
    hello += be16(4) + bytes({0xC0, 0x2F, 0x00, 0x9E}) + bytes({1, 0});
    // The length field is written even without extensions, as 0.
    hello += be16(uint32_t(extensions.size())) + extensions;
    return record(minor, 1, hello);
}

std::string server_hello(int minor, const std::string& extensions)
{
    // A server hello names one chosen suite and one compression method, so neither has a length in
    // front.
    std::string hello = bytes({3, 3}) + std::string(32, 'r') + bytes({0}) + bytes({0xC0, 0x2F, 0});
    hello += be16(uint32_t(extensions.size())) + extensions;
    return record(minor, 2, hello);
}

std::string fixture(const char* name)
{
    // Binary mode keeps line-end bytes unchanged. A file that cannot be opened gives an empty
    // string and no error here, which is why fixtures_are_present exists.
    std::ifstream file(std::string(L7_TEST_DATA) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

struct row {
    const char* name;
    std::vector<chunk> script;
    int id;
    const char* data;
    const char* host;
};
}  // namespace

TEST(l7_tls, hello_pairs)
{
    // The first two bytes give a length of 0x2E = 46, and 11 + 37 = 48 bytes are 2 + 46. The 37
    // filler bytes cover 0x15 = 21 bytes of cipher specs and a challenge of 0x10 = 16.
    const std::string ssl2_hello = bytes({0x80, 0x2E, 1, 3, 0, 0, 0x15, 0, 0, 0, 0x10}) + std::string(37, 'c');
    // Several server names are joined with | in the data text, while the host is the first alone.
    // In the two split rows the hello still counts for the id, but the name is not put together
    // from two segments and stays empty. The host also escapes the blank as \032 and the backslash
    // as \092, in decimal, where the data text keeps them.
    const row rows[] = {
        {"client hello 3.1, server hello 3.3",
         {{out, client_hello(1, sni({"www.example.org"}))}, {in, server_hello(3, "")}}, l7_ssl_c, "www.example.org",
         "www.example.org"},
        {"this PC serves", {{in, client_hello(3, sni({"me.example"}))}, {out, server_hello(3, "")}}, l7_ssl_s,
         "me.example", "me.example"},
        {"two server names", {{out, client_hello(3, sni({"n1.example", "n2.example"}))}, {in, server_hello(3, "")}},
         l7_ssl_c, "n1.example|n2.example", "n1.example"},
        {"32-byte session id", {{out, client_hello(3, sni({"sid.example"}), 32)}, {in, server_hello(3, "")}},
         l7_ssl_c, "sid.example", "sid.example"},
        {"alpn spdy/3", {{out, client_hello(3, sni({"s.example"}))}, {in, server_hello(3, alpn("spdy/3"))}},
         l7_ssl_spdy_c, "s.example", "s.example"},
        {"alpn h2", {{out, client_hello(3, "")}, {in, server_hello(3, alpn("h2"))}}, l7_ssl_c, "", ""},
        {"npn list with spdy", {{in, client_hello(3, "")}, {out, server_hello(3, npn({"http/1.1", "spdy/2"}))}},
         l7_ssl_spdy_s, "", ""},
        {"use_srtp", {{out, client_hello(3, srtp)}, {in, server_hello(3, srtp)}}, l7_rtp, "", ""},
        {"spdy wins over srtp", {{out, client_hello(3, srtp)}, {in, server_hello(3, alpn("spdy/3.1") + srtp)}},
         l7_ssl_spdy_c, "", ""},
        {"ssl 2.0 client hello", {{out, ssl2_hello}, {in, server_hello(3, "")}}, l7_ssl_c, "", ""},
        {"server hello in 3.2 fails", {{out, client_hello(1, sni({"x"}))}, {in, server_hello(2, "")}}, 0, "", ""},
        {"two client hellos", {{out, client_hello(1, "")}, {in, client_hello(1, "")}}, 0, "", ""},
        {"hello split after the type byte",
         {{out, client_hello(3, sni({"late.example"})).substr(0, 6)}, {out, client_hello(3, sni({"late.example"})).substr(6)},
          {in, server_hello(3, "")}},
         l7_ssl_c, "", ""},
        {"server name cut at a segment boundary",
         {{out, client_hello(3, sni({"www.example.org"})).substr(0, client_hello(3, sni({"www.example.org"})).size() - 11)},
          {out, "example.org"},
          {in, server_hello(3, "")}},
         l7_ssl_c, "", ""},
        // A server name from the network with a terminal escape, a line
        // end and blanks: escaped in the host, and in the data text.
        {"server name with control bytes",
         {{out, client_hello(3, sni({"evil\x1b[2J\nforged row\\"}))}, {in, server_hello(3, "")}}, l7_ssl_c,
         "evil\\027[2J\\010forged row\\", "evil\\027[2J\\010forged\\032row\\092"},
        {"captured client hello and server hello",
         {{out, fixture("tls_client_hello_sni_alpn.bin")}, {in, fixture("tls_server_hello_spdy3.bin")}}, l7_ssl_spdy_c,
         "www.example.org", "www.example.org"},
    };
    for (const row& r : rows) {
        l7_tcp_detector detector(nullptr);
        const outcome o = play(detector, r.script);
        EXPECT_EQ(o.id, r.id) << r.name;
        EXPECT_EQ(o.data, r.data) << r.name;
        EXPECT_EQ(o.host, r.host) << r.name;
        // Rows without a match check only the id and the texts. With a match, the last chunk must
        // be the one that decided it.
        if (r.id) {
            EXPECT_TRUE(o.finished && o.last_result) << r.name;
        }
    }
}

TEST(l7_tls, fixtures_are_present)
{
    EXPECT_GT(fixture("tls_client_hello_sni_alpn.bin").size(), 100u);
    EXPECT_GT(fixture("tls_server_hello_spdy3.bin").size(), 50u);
}

// Every prefix of a hello, and hellos whose lengths claim more than there
// is: the reader stays inside the data (the sanitizers watch) and a cut name
// is never reported: the host is the whole name or none.
TEST(l7_tls, cut_hellos_and_lengths_past_the_end)
{
    // The name ends at byte 74 of 83, with the use_srtp extension after it, so the last prefixes
    // hold a whole name but a cut extension.
    const std::string hello = client_hello(3, sni({"cut.example"}) + srtp);
    for (size_t n = 1; n <= hello.size(); ++n) {
        l7_tls_step step;
        step.detect(out, reinterpret_cast<const uint8_t*>(hello.data()), uint32_t(n));
        EXPECT_TRUE(step.host.empty() || step.host == "cut.example") << n << " " << step.host;
    }
    const std::string server = server_hello(3, alpn("spdy/3"));
    for (size_t n = 1; n <= server.size(); ++n) {
        l7_tls_step step;
        step.detect(in, reinterpret_cast<const uint8_t*>(server.data()), uint32_t(n));
        // rfind at position 0 tests whether the stored protocol is a beginning of "spdy/3". Empty
        // and cut values pass, which is looser than the rule for the host above.
        EXPECT_EQ(std::string("spdy/3").rfind(step.application_protocol, 0), 0u) << n;
    }
    // An empty ALPN entry and a list length of 0.
    for (const std::string& body : {be16(1) + bytes({0}), be16(0) + bytes({5}) + "spdy/", be16(40) + bytes({40}) + "ab"}) {
        l7_tls_step step;
        const std::string s = server_hello(3, extension(16, body));
        step.detect(in, reinterpret_cast<const uint8_t*>(s.data()), uint32_t(s.size()));
        // The limit of 2 comes from the third body, which claims 40 bytes but holds only "ab". It
        // also rules out the five bytes of "spdy/" that lie behind a list length of 0.
        EXPECT_TRUE(step.application_protocol.size() <= 2) << step.application_protocol;
    }
    // Server name lengths larger than the list.
    const std::string wild = client_hello(3, extension(0, be16(200) + bytes({0}) + be16(999) + "abc"));
    l7_tls_step step;
    step.detect(out, reinterpret_cast<const uint8_t*>(wild.data()), uint32_t(wild.size()));
    EXPECT_EQ(step.host, "");
    EXPECT_EQ(step.data, "");
}
