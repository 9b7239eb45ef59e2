// ras_binding_neighbour.h: the least of the library's late-bound function
// records that the dial-up listing needs until they exist: the binding of
// RasEnumEntriesW, empty because the Remote Access Service is absent here.
#pragma once

#include "common/net/dial_up.h"

namespace cl::neighbour {

// Null: the function is not bound.
inline constexpr ras_enum_entries_function ras_enum_entries = nullptr;

}  // namespace cl::neighbour
