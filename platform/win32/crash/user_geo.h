// user_geo.h: GetUserGeoID: the user's location as the regional settings
// keep it (HKCU "Control Panel\International\Geo", value "Nation").
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t geoclass_nation = 16;
inline constexpr int32_t geoid_not_available = -1;
inline constexpr int32_t geoid_united_states = 244;

// The nation of the current user; the United States when the settings hold
// none (as a fresh installation), geoid_not_available for another class.
int32_t get_user_geo_id(uint32_t geo_class);

}  // namespace win
