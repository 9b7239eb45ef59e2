// shell_notify.h: SHChangeNotify, the notice with which programs tell the
// shell that files or file associations changed.
#pragma once

#include <cstdint>

namespace shell {

inline constexpr int32_t shcne_assocchanged = 0x08000000;
inline constexpr uint32_t shcnf_idlist = 0x0000;

// Accepts a notice. The shell here keeps no views, icon caches or
// association caches that a notice would refresh, so nothing follows from it.
void sh_change_notify(int32_t event_id, uint32_t flags, const void* item1, const void* item2);

}  // namespace shell
