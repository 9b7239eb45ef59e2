// driver_result.h: the result codes of velkond's driver install and removal
// as the programs that call them tell them (setup's trace, kez's answer),
// and the program that held the network configuration's lock.
#pragma once

#include <cstdint>
#include <string>

namespace cl {

// The trace text of a result code: "driver (un)installation ok" and so on;
// code 4 names the lock holder when one is recorded.
std::u16string driver_result_text(uint32_t code);
// Codes 1, 3, 4 and 259 fail; every other code succeeds.
bool driver_result_ok(uint32_t code);
// The program that held the network configuration's write lock when velkond
// last failed to get it; empty when none is recorded.
std::u16string get_netcfg_write_lock_holder();

}  // namespace cl
