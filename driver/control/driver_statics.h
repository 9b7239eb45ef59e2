// driver_statics.h: the driver's long-lived static objects (timers, trace
// wiring, ini caches, the global settings object, directories, random
// states) and the initialiser table that builds them in a fixed order; each
// row registers its clean-up on the exit list, which tears them down newest
// first.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string>

#include "driver/common/runtime.h"

namespace cl {
class cached_ini;
class passive_timer;
}

// The three global passive timers: "fast" (short work, priority 22 once the
// driver entry sets it), "slow" (trace flushes, ini write-backs, periodic
// jobs) and "flush" (the packet dump log); null while not built.
cl::passive_timer* fast_timer();
cl::passive_timer* slow_timer();
cl::passive_timer* flush_timer();

// The ini caches of the program-data directory; the settings loader gives
// them their files. Null while not built.
cl::cached_ini* settings_ini();
cl::cached_ini* user_ini();
cl::cached_ini* data_ini();
cl::cached_ini* global_ini();

// Strings the settings loader fills at start (empty until then): the
// program-data and install directories (ending in a backslash), the
// driver's service path and the product's registry home. Null while not
// built.
std::u16string* program_data_dir();
std::u16string* install_dir();
std::u16string* service_path();
std::u16string* reg_home_all();

// Random states seeded once at start. Two words for the metadata dumps and
// the file helpers, one for the pinger, the peer exchange and the cached
// ini's temporary names; users step a word with random_step.
extern uint32_t meta_random[2];
extern uint32_t ping_random;
// Received MAC control frames (EtherType 0x8808), counted by the packet
// entry and reported in the usage text.
extern std::atomic<uint32_t> mac_control_frames;
inline uint32_t random_step(uint32_t& x)
{
    x = uint32_t((uint64_t(x) * 4096 + 150889) % 714025);
    return x;
}
// Row 19 and row 20 from one 64-bit value.
void seed_random_states(uint64_t value);

// The test pings' payload: 1500 bytes of "They made me do it\n" repeated,
// the last copy cut at the end. Null while not built.
inline constexpr uint32_t ping_payload_size = 1500;
const std::string* ping_payload();

// One row of the initialiser table.
struct static_row {
    const char* name;
    rt::init_fn init;
};
// The rows in construction order.
std::span<const static_row> driver_static_rows();
// Installs the rows (and the terminator that stops the default file trace)
// as the image's initialiser tables.
void install_driver_init_tables();
// Registers a row's clean-up on the exit list; one that cannot be registered
// fails the start.
void register_exit(void (*callback)());
