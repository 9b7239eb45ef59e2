// l7_ftp.h: the FTP command-channel follow-up, which reads passive-mode
// replies and PORT commands and announces the data connections they name to
// the connection's owner (the analysis layer and its expected-data tables).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string_view>

// Who announced an expected data connection: the server (227 reply) or the
// client (PORT command).
enum class ftp_side : uint8_t { server, client };

// An expected data connection: the 16-byte address (IPv4-mapped) and port.
struct ftp_endpoint {
    std::array<uint8_t, 16> address{};
    uint16_t port = 0;
    friend auto operator<=>(const ftp_endpoint&, const ftp_endpoint&) = default;
};

// What a TCP detector needs of the analysis layer that owns its connection:
// find-or-insert in one of its two expected-FTP-data tables (the caller
// sets the entry's expiry), and the driver clock in milliseconds.
class l7_owner {
public:
    virtual uint64_t& ftp_data_expiry(ftp_side side, const ftp_endpoint& endpoint) = 0;
    virtual uint64_t clock_ms() = 0;

protected:
    ~l7_owner() = default;
};

// How long an announced data connection is expected, in milliseconds.
inline constexpr uint64_t ftp_expect_ms = 10000;

// Reads "a,b,c,d,p1,p2" after optional white space and registers
// ::ffff:a.b.c.d port p1 * 256 + p2 with the owner; nothing when a number
// is missing. Numbers keep their low bytes.
void ftp_expect_data_connection(l7_owner* owner, ftp_side side, std::string_view text);

class l7_ftp_parser {
public:
    explicit l7_ftp_parser(l7_owner* owner) : owner(owner) {}
    // A payload chunk of the command connection whose id is FTPCMD_C or
    // FTPCMD_S; lines from the server are received data for FTPCMD_C.
    void feed(int protocol_id, int direction, const uint8_t* data, uint32_t length);

private:
    static constexpr int skip = -1, collect_227 = 100, collect_port = 101;
    char line[64] = {};
    int line_length = 0;
    int line_state = 0;   // 0..4: marker bytes matched; skip; collecting
    l7_owner* owner;      // not owned
};
