// ping_dest.h: the ping destinations whose best routes define the paths to
// the Internet: the "ping_dest" keys of [Param] in global.ini, and the
// maker's ping host for each family they leave empty.
#pragma once

#include <string>
#include <vector>

#include "common/address/address.h"
#include "common/ini/cached_ini.h"

namespace velkond {

// The maker's ping host: in the reserved domain "invalid" until a real host
// is set, so that nothing is looked up or pinged outside the machine.
inline constexpr char maker_ping_host[] = "ping.korvalune.invalid";

// The values of the section's keys that begin with the prefix (letter case
// ignored over its length), in file order; comment lines and lines without
// "=" are skipped.
std::vector<std::u16string> ini_values_by_key_prefix(cl::cached_ini& ini, std::u16string_view section,
                                                     std::u16string_view prefix);
// The list, rebuilt: each value in both families, no duplicates.
std::vector<cl::dual_ip_adr> choose_ping_dest(cl::cached_ini& ini);

}  // namespace velkond
