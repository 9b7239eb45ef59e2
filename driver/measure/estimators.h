// estimators.h: the line-overhead estimators: how many bytes a packet takes
// on the line for each counting method (ATM cells, ISDN framing, cable, raw
// IP, frame counting), the payload that fits whole cells, and conversions of
// rates between IP bytes and line bytes.
#pragma once

#include <cstdint>
#include <memory>

struct ts_info;

// What the estimators read of a packet record: IP length, header bytes
// including the 14-byte Ethernet header, the segment value (the MSS of a
// large send, or the number of segments coalesced into a received packet),
// the bare segments coalesced along with a received one, and the flags.
struct estimator_packet {
    uint32_t ip_len = 0;
    uint32_t header_len = 14;
    uint32_t segment = 0;
    uint32_t extra = 0;
    bool large = false;
    bool received = false;
    bool tcp = false;
    uint8_t tcp_flags = 0;
};
// The values of an analysed packet.
estimator_packet estimator_packet_of(const ts_info& info);

inline constexpr uint32_t method_adaptive = 8;

class estimator_base {
public:
    explicit estimator_base(uint32_t method) : method(method) {}
    virtual ~estimator_base() = default;
    estimator_base(const estimator_base&) = delete;
    estimator_base& operator=(const estimator_base&) = delete;

    virtual uint32_t wire_size(const estimator_packet& p) const = 0;
    // The largest payload not above size that fits the line cells better.
    virtual uint32_t fit_cells(uint32_t size) const { return size; }
    // dir: 1 receive, 0 send (no estimator tells them apart).
    virtual uint32_t ip_to_line_rate(int dir, uint32_t rate, uint32_t size) const { return rate; }
    virtual uint32_t line_to_ip_rate(int dir, uint32_t rate, uint32_t size) const { return rate; }

    uint32_t method;
};

// Makes the method's estimator into slot (deleting the previous one); an
// unknown method writes "unknown space_method %?\n" to the driver trace,
// keeps the previous one and gives false.
bool estimator_create(std::unique_ptr<estimator_base>& slot, uint32_t method);
// "pppoe" .. "vdsl" for 1..12, "?" for any other number.
const char* estimator_method_name(uint32_t method);
