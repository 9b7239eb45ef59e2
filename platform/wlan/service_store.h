// service_store.h: the WLAN service's state kept in the machine root for
// the length of one call: read when the call begins, written back when it
// ends, other processes kept out meanwhile.
#pragma once

#include <string>

#include "platform/wlan/wlan_service.h"

namespace wlan {

class stored_state {
public:
    // Loads the root's state into state (a fresh service when none is
    // stored) and holds the machine-wide lock until destroyed.
    explicit stored_state(service_state& state);
    // Writes the state back when the call changed it, then unlocks.
    ~stored_state();
    stored_state(const stored_state&) = delete;
    stored_state& operator=(const stored_state&) = delete;

private:
    service_state& state;
    std::string before;
    int fd = -1;
};

// Removes the stored state: the next call sees a fresh service.
void forget_stored_state();

}  // namespace wlan
