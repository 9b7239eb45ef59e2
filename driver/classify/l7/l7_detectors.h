// l7_detectors.h: the per-connection layer-7 detectors: the TCP detector
// with its 16 steps, direction buffers and follow-ups (HTTP headers, the FTP
// command channel), and the UDP detector with its 9 steps.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "driver/classify/l7/l7_dns.h"
#include "driver/classify/l7/l7_ftp.h"
#include "driver/classify/l7/l7_http.h"
#include "driver/classify/l7/l7_interface.h"
#include "driver/classify/l7/l7_line_steps.h"
#include "driver/classify/l7/l7_tcp_steps.h"
#include "driver/classify/l7/l7_tls.h"
#include "driver/classify/l7/l7_udp_steps.h"

// A direction buffer beyond this many bytes ends detection.
inline constexpr size_t l7_buffer_limit = 32768;
inline constexpr int l7_tcp_step_count = 16;
inline constexpr int l7_udp_step_count = 9;

class l7_tcp_detector final : public l7_interface {
public:
    // owner: the analysis layer that keeps the expected FTP data
    // connections; not owned, may be null (nothing is announced then).
    explicit l7_tcp_detector(l7_owner* owner);
    void reset() override;
    bool detect(int direction, const uint8_t* data, uint32_t length) override;
    int protocol_id() const override { return id; }
    std::string protocol_data() const override { return data; }
    std::string host_name() const override { return host; }
    bool is_finished() const override { return finished; }

private:
    // The steps in evaluation order; each runs until its own finished flag.
    struct steps {
        l7_http_step http;
        l7_tls_step tls;
        l7_line_step pop3{l7_pop3};
        l7_line_step imap{l7_imap};
        l7_line_step smtp{l7_smtp};
        l7_line_step ftp{l7_ftp};
        l7_ssh_step ssh;
        l7_telnet_step telnet;
        l7_line_step irc{l7_irc};
        l7_bittorrent_step bittorrent;
        l7_edonkey_step edonkey;
        l7_line_step nntp{l7_nntp};
        l7_gnutella_step gnutella;
        l7_fasttrack_step fasttrack;
        l7_direct_connect_step direct_connect;
        l7_rtmp_step rtmp;
    };
    bool run_steps(int direction, const uint8_t* data, uint32_t length);
    bool buffer_read_later() const;
    template <typename step>
    bool run(step& s, int direction, const uint8_t* data, uint32_t length);
    // texts: the step's texts, null for a step that has none.
    void take_match(const l7_step_state& s, const l7_text_step_state* texts);

    bool finished = false;
    int id = 0;
    std::string data;
    std::string host;
    int finished_steps = 0;
    // Each direction's payload so far, for the HTTP follow-up and the FTP
    // parser, which read it once their step matched: kept only while one
    // of those steps may still match. seen counts the bytes all the same,
    // for the limit that ends detection.
    std::string buffers[2];
    uint32_t seen[2] = {};
    std::unique_ptr<steps> state;
    std::unique_ptr<l7_http_follow_up> http;
    std::unique_ptr<l7_ftp_parser> ftp;
    l7_owner* owner;
};

// A flow keeps only what its steps have come to need: the one-datagram steps
// run on their call and keep nothing but a finished bit; the DNS step's
// reader exists from the first datagram that passes as a DNS header, the uTP
// step's counters from its first datagram of 20 bytes, the texts from the
// first match that brings any. A flow of datagrams that no step recognises
// holds the detector alone.
class l7_udp_detector final : public l7_interface {
public:
    // cache: where the DNS step enters answers; null for the driver's cache.
    explicit l7_udp_detector(rdns_cache* cache = nullptr);
    void reset() override;
    bool detect(int direction, const uint8_t* data, uint32_t length) override;
    int protocol_id() const override { return id; }
    std::string protocol_data() const override { return texts ? texts->data : std::string(); }
    std::string host_name() const override { return texts ? texts->host : std::string(); }
    bool is_finished() const override { return finished; }

private:
    // One bit a step, in evaluation order: Gnutella, Direct Connect, DNS,
    // NTP, eDonkey, DCE/RPC, Teredo, uTP, QUIC.
    static constexpr uint16_t all_udp_steps = (1u << l7_udp_step_count) - 1;
    struct match_texts {
        std::string data;
        std::string host;
    };
    template <typename step>
    bool run_once(int bit, int direction, const uint8_t* data, uint32_t length);
    bool run_dns(int direction, const uint8_t* data, uint32_t length);
    bool run_utp(int direction, const uint8_t* data, uint32_t length);
    void take_texts(const l7_text_step_state& s);

    bool finished = false;
    uint8_t dns_directions = 0;   // bit 0 sent, bit 1 received, before the DNS step's reader exists
    uint16_t done = 0;            // the steps that finished
    int id = 0;
    std::unique_ptr<match_texts> texts;
    std::unique_ptr<l7_dns_step> dns;
    std::unique_ptr<l7_utp_step> utp;
    rdns_cache* cache;
};

// A detector for a new connection; null when memory is exhausted (the
// connection then runs without detection).
l7_interface* new_l7_tcp_detector(l7_owner* owner);
l7_interface* new_l7_udp_detector();
