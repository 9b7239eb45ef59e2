// wan_arp.h: the WAN-ARP probe that announces a dial-up connection to the
// driver: an ICMP or ICMPv6 echo request with a hop limit of 1 from the
// connection's own address, carrying its interface index, name and shape
// flag, which the driver confirms by setting the family's WAN-ARP event.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dll/service/route_info.h"
#include "driver/port/wanarp_format.h"

namespace velkond {

// XOR mask of the probe's check value over the CRC-32 register (no final
// complement): the driver's checksum mask, complemented, gives the same value.
inline constexpr uint32_t wan_arp_check_mask = ~wanarp::checksum_mask;
inline constexpr uint32_t wan_arp_wait_ms = 30000;

// The probe message (type 8 or 128) before its checksum, which the caller
// completes for its family.
std::vector<uint8_t> wan_arp_message(bool v6, uint16_t identifier, bool shape, uint32_t if_index,
                                     std::u16string_view name);
// True when the driver confirmed the probe within 30 s.
bool answer_wan_arp_v4(const route_info_record& record, std::u16string_view name, bool shape);
bool answer_wan_arp_v6(const route_info_record& record, std::u16string_view name, bool shape);

}  // namespace velkond
