// l7_detectors.cpp: the order in which the signature steps run, how a match
// passes to the detector, the follow-ups and when detection ends.
#include "driver/classify/l7/l7_detectors.h"

#include <new>
#include <type_traits>

#include "common/text/escape_text.h"
#include "driver/classify/l7/l7_dns.h"
#include "driver/classify/l7/l7_protocols.h"

namespace {
// The texts a step read from the network, as the listings show them: a
// host name in the escaped form of DNS names, whichever protocol named it
// (a TLS or QUIC server name, an HTTP Host); the data text with every byte
// outside printable ASCII escaped the same way, so that no line end or
// terminal escape from a packet reaches "cons", the binary table or a dump.
std::string host_text(const std::string& name)
{
    return dns_name_text(name);
}
std::string data_text(const std::string& data)
{
    return cl::escape_bytes(data, [](uint8_t b) { return b >= ' ' && b < 0x7F; });
}
}  // namespace

l7_tcp_detector::l7_tcp_detector(l7_owner* owner) : owner(owner)
{
    reset();
}

void l7_tcp_detector::reset()
{
    finished = false;
    id = 0;
    data.clear();
    host.clear();
    finished_steps = 0;
    std::string().swap(buffers[0]);
    std::string().swap(buffers[1]);
    seen[0] = seen[1] = 0;
    // The steps' state is made with the first payload: a connection that
    // never carries data (a port scan, a refused or idle connection) keeps
    // none of it.
    state.reset();
    http.reset();
    ftp.reset();
}

void l7_tcp_detector::take_match(const l7_step_state& s, const l7_text_step_state* texts)
{
    id = s.id;
    data = texts ? data_text(texts->data) : std::string();
    host = texts ? host_text(texts->host) : std::string();
    finished = true;
}

template <typename step>
bool l7_tcp_detector::run(step& s, int direction, const uint8_t* bytes, uint32_t length)
{
    if (s.finished) {
        ++finished_steps;
        return false;
    }
    if (!s.detect(direction, bytes, length))
        return false;
    if constexpr (std::is_base_of_v<l7_text_step_state, step>)
        take_match(s, &s);
    else
        take_match(s, nullptr);
    return true;
}

bool l7_tcp_detector::buffer_read_later() const
{
    return !state || !state->http.finished || !state->ftp.finished;
}

bool l7_tcp_detector::run_steps(int direction, const uint8_t* bytes, uint32_t length)
{
    if (!state)
        state = std::make_unique<steps>();
    steps& s = *state;
    finished_steps = 0;
    if (run(s.http, direction, bytes, length)) {
        if (id == l7_http_c || id == l7_http_s) {
            finished = false;
            http = std::make_unique<l7_http_follow_up>();
        }
        return true;
    }
    if (run(s.tls, direction, bytes, length) || run(s.pop3, direction, bytes, length) ||
        run(s.imap, direction, bytes, length) || run(s.smtp, direction, bytes, length))
        return true;
    if (run(s.ftp, direction, bytes, length)) {
        // The command channel stays under observation for its whole life.
        finished = false;
        ftp = std::make_unique<l7_ftp_parser>(owner);
        std::string& buffer = buffers[direction & 1];
        ftp->feed(id, direction, reinterpret_cast<const uint8_t*>(buffer.data()), uint32_t(buffer.size()));
        buffer.clear();
        return true;
    }
    if (run(s.ssh, direction, bytes, length) || run(s.telnet, direction, bytes, length) ||
        run(s.irc, direction, bytes, length) || run(s.bittorrent, direction, bytes, length) ||
        run(s.edonkey, direction, bytes, length) || run(s.nntp, direction, bytes, length) ||
        run(s.gnutella, direction, bytes, length) || run(s.fasttrack, direction, bytes, length) ||
        run(s.direct_connect, direction, bytes, length) || run(s.rtmp, direction, bytes, length))
        return true;
    if (finished_steps == l7_tcp_step_count)
        finished = true;
    return false;
}

bool l7_tcp_detector::detect(int direction, const uint8_t* bytes, uint32_t length)
{
    if (finished)
        return false;
    if (ftp) {
        ftp->feed(id, direction, bytes, length);
        return false;
    }
    const int d = direction & 1;
    bool matched = false;
    bool buffered = false;
    if (!http) {
        seen[d] += length;
        if (buffer_read_later()) {
            buffers[d].append(reinterpret_cast<const char*>(bytes), length);
            buffered = true;
        }
        if (seen[d] > l7_buffer_limit)
            finished = true;   // the steps still see this call
        matched = run_steps(direction, bytes, length);
        if (!buffer_read_later()) {
            // Nothing reads them any more: a stream of data no step knows
            // would otherwise keep up to the limit of each direction.
            std::string().swap(buffers[0]);
            std::string().swap(buffers[1]);
        }
    }
    if (http) {
        bool result = false;
        if (!buffers[d].empty()) {
            const std::string held = std::move(buffers[d]);
            buffers[d].clear();
            result = http->detect(direction, reinterpret_cast<const uint8_t*>(held.data()), uint32_t(held.size()));
            if (!buffered)
                result = http->detect(direction, bytes, length) || result;
        } else {
            result = http->detect(direction, bytes, length);
        }
        data = data_text(http->data);
        host = host_text(http->host);
        if (result) {
            id = http->id;
            finished = true;
            http.reset();
            return true;
        }
        if (http->finished)
            finished = true;
        if (finished)
            http.reset();
    }
    return matched;
}

l7_udp_detector::l7_udp_detector(rdns_cache* cache) : cache(cache)
{
    reset();
}

void l7_udp_detector::reset()
{
    finished = false;
    id = 0;
    done = 0;
    dns_directions = 0;
    texts.reset();
    dns.reset();
    utp.reset();
}

void l7_udp_detector::take_texts(const l7_text_step_state& s)
{
    if (!texts && s.data.empty() && s.host.empty())
        return;
    if (!texts)
        texts = std::make_unique<match_texts>();
    texts->data = data_text(s.data);
    texts->host = host_text(s.host);
}

template <typename step>
bool l7_udp_detector::run_once(int bit, int direction, const uint8_t* bytes, uint32_t length)
{
    if (done & (1u << bit))
        return false;
    step s;
    const bool matched = s.detect(direction, bytes, length);
    // A one-datagram step finishes on its first call, whatever it found.
    done = uint16_t(done | (1u << bit));
    if (!matched)
        return false;
    id = s.id;
    if constexpr (std::is_base_of_v<l7_text_step_state, step>)
        take_texts(s);
    else
        take_texts(l7_text_step_state{});   // a match without texts clears earlier ones
    return true;
}

bool l7_udp_detector::run_dns(int direction, const uint8_t* bytes, uint32_t length)
{
    constexpr int bit = 2;
    if (done & (1u << bit))
        return false;
    const uint8_t before = dns_directions;
    dns_directions = uint8_t(dns_directions | (direction == l7_sent ? 1 : 2));
    // Until a datagram passes as a DNS message the step has read nothing:
    // it keeps only the directions it saw, and makes its reader then.
    if (!dns) {
        if (length >= 14 && cl::dns_header_status(bytes, length)) {
            dns = std::make_unique<l7_dns_step>();
            dns->cache = cache;
            dns->directions_seen = before;
        } else {
            if (dns_directions == 3)
                done = uint16_t(done | (1u << bit));
            return false;
        }
    }
    const bool matched = dns->detect(direction, bytes, length);
    if (matched) {
        id = dns->id;
        take_texts(*dns);
    }
    if (dns->finished) {
        done = uint16_t(done | (1u << bit));
        dns.reset();
    }
    return matched;
}

bool l7_udp_detector::run_utp(int direction, const uint8_t* bytes, uint32_t length)
{
    constexpr int bit = 7;
    if (done & (1u << bit))
        return false;
    // Its counters exist from its first datagram long enough to count.
    if (!utp && length >= 20)
        utp = std::make_unique<l7_utp_step>();
    bool matched = false;
    if (utp) {
        matched = utp->detect(direction, bytes, length);
        if (matched)
            id = utp->id;
        if (utp->finished) {
            done = uint16_t(done | (1u << bit));
            utp.reset();
        }
    } else {
        done = uint16_t(done | (1u << bit));   // shorter than a uTP header
    }
    return matched;
}

bool l7_udp_detector::detect(int direction, const uint8_t* bytes, uint32_t length)
{
    if (finished)
        return false;
    // A call that finds every step finished ends detection.
    if (done == all_udp_steps) {
        finished = true;
        return false;
    }
    const bool matched =
        run_once<l7_udp_gnutella_step>(0, direction, bytes, length) ||
        run_once<l7_udp_direct_connect_step>(1, direction, bytes, length) || run_dns(direction, bytes, length) ||
        run_once<l7_ntp_step>(3, direction, bytes, length) ||
        run_once<l7_udp_edonkey_step>(4, direction, bytes, length) ||
        run_once<l7_rpc_step>(5, direction, bytes, length) || run_once<l7_teredo_step>(6, direction, bytes, length) ||
        run_utp(direction, bytes, length) || run_once<l7_quic_step>(8, direction, bytes, length);
    // A match finishes the detector only when every step is done.
    if (matched && done == all_udp_steps)
        finished = true;
    return matched;
}

l7_interface* new_l7_tcp_detector(l7_owner* owner)
{
    try {
        return new l7_tcp_detector(owner);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

l7_interface* new_l7_udp_detector()
{
    try {
        return new l7_udp_detector();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
