// l7_line_steps.h: the TCP signature steps of the line protocols POP3, IMAP,
// SMTP, FTP, IRC and NNTP: a client command or a server greeting at the
// start of each direction, combined into a client or server verdict.
#pragma once

#include <cstdint>

#include "driver/classify/l7/l7_interface.h"

// The fixed description of one line protocol.
struct l7_line_protocol {
    enum class prefix : uint8_t { none, imap_tag, irc };
    const char* const* keywords;   // upper case, table order
    int keyword_count;
    prefix client_prefix;
    // Server greeting: alternatives, each a sequence of byte sets separated
    // by '|' (one set per byte position, compared after upper-casing).
    const char* const* greetings;
    int greeting_count;
    bool greeting_after_irc_prefix;
    int client_id;   // "_C": this PC received the greeting
    int server_id;   // "_S": this PC sent it
};

extern const l7_line_protocol l7_pop3, l7_imap, l7_smtp, l7_ftp, l7_irc, l7_nntp;

class l7_line_step : public l7_step_state {
public:
    explicit l7_line_step(const l7_line_protocol& protocol) : protocol(&protocol) {}
    // True on a match (id set); may set finished.
    bool detect(int direction, const uint8_t* data, uint32_t length);

private:
    // The optional prefix (IMAP tag, IRC prefix) before the first word.
    struct prefix_state {
        int state = 0;
        int count = 0;
    };
    struct side {
        // Client recogniser.
        prefix_state client_prefix;
        bool in_prefix = false;
        int matched = 0;      // bytes of the word so far
        int candidate = -1;   // first keyword that agrees with them
        bool client_finished = false;
        bool client_matched = false;
        // Server recogniser.
        prefix_state server_prefix;
        bool server_in_prefix = false;
        int server_pos = 0;
        uint32_t alive = 0;   // greeting alternatives still possible
        int server_state = 0; // 0 running, 1 matched, -1 failed
        int verdict = 0;
    };
    void client_byte(side& s, uint8_t c);
    void server_byte(side& s, uint8_t c);
    // 1 prefix goes on, 0 prefix ended (the byte belongs to what follows it:
    // consumed tells whether it was the prefix's last byte), -1 failed.
    int prefix_byte(prefix_state& p, l7_line_protocol::prefix kind, uint8_t c, bool& consumed);

    const l7_line_protocol* protocol;
    side sides[2];
    bool started = false;
};
