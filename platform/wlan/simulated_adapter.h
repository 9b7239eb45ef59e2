// simulated_adapter.h: a wireless adapter that a machine root is given for
// real runs (ROOT/wlan/adapter, which the wlansim tool writes): the machine
// then has the WLAN API ("wlanapi.dll") and one ready interface that can
// host a network, as a machine with a wireless adapter has. Tests that make
// the library present themselves do not use it.
#pragma once

#include <string>

namespace wlan {

// Gives the root its adapter, named by the description (the interface of
// the WLAN service, added when it has none of that name); false when the
// root's file cannot be written.
bool add_simulated_adapter(const std::u16string& description);
// Takes the adapter and its interface away again.
void remove_simulated_adapter();
bool root_has_simulated_adapter();
// Makes "wlanapi.dll" present in this process when the root has the
// adapter: the WLAN API's users call it before they bind the library.
void offer_simulated_adapter();

}  // namespace wlan
