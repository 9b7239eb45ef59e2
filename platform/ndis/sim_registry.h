// sim_registry.h: the adapters a machine root describes: one key per
// adapter under the network class key, with the values an adapter has there.
//
// HKLM\SYSTEM\CurrentControlSet\Control\Class\{4d36e972-e325-11ce-bfc1-08002be10318}\NNNN
//   DriverDesc          REG_SZ     the adapter's description
//   NetCfgInstanceId    REG_SZ     "{GUID}" (an adapter without one is skipped)
//   NetworkAddress      REG_SZ     the MAC as 12 hex digits
//   *MediaType          REG_DWORD  NDIS medium (0 when missing)
//   *PhysicalMediaType  REG_DWORD  physical medium (14, 802.3, when missing)
//   IfIndex             REG_DWORD  interface index
//   MTU                 REG_DWORD  bytes (1500 when missing)
//   LinkSpeed           REG_QWORD  bits per second (1 Gbit/s when missing)
//   Backend             REG_SZ     "sim" (the default) or "tap"
// the sim backend's path behind its miniport (sim_path.h), when given:
//   PathRouters         REG_SZ     IPv4 addresses of the routers in a row, blank-separated
//   PathFarEnd          REG_SZ     IPv4 address of the far end
//   PathDelayMs         REG_DWORD  round trip to the far end in ms (20 when missing)
//   PathLossOutPpm      REG_DWORD  parts per million of the sent frames it loses (0)
//   PathLossInPpm       REG_DWORD  the same of its answers (0)
//   PathLossSeed        REG_DWORD  start of the random source that picks them (1)
// and for the tap backend (MAC, MTU, IfIndex and LinkSpeed then come from
// the interfaces themselves):
//   TapName             REG_SZ     the TAP device of the stack above the adapter
//   WireName            REG_SZ     the interface below it (one end of a veth pair)
//   Namespace           REG_SZ     the network namespace both are in (none: nthost's)
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/ndis/adapter.h"
#include "platform/ndis/sim_path.h"
#include "platform/ndis/tap.h"

namespace ndis {

inline constexpr const char16_t* network_class_key =
    u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Class\\{4d36e972-e325-11ce-bfc1-08002be10318}";

struct described_adapter {
    adapter_description description;
    std::u16string backend;
    tap_names tap;
    sim_path_config path;
};

// Every adapter key of the current machine root, in key order; problems
// (a bad address) are appended to notes, one line each.
std::vector<described_adapter> adapters_in_registry(std::vector<std::string>& notes);

// The adapter a key describes, on its backend; null with the reason when
// the backend is unknown or cannot be had here.
std::unique_ptr<adapter> make_described_adapter(const described_adapter& described, std::string& why);

}  // namespace ndis
