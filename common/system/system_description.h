// system_description.h: a text of stable machine facts and volatile values
// whose MD5 digest seeds the library's random generators, and random_u32
// for identifiers.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The stable part (built once and kept, or anew with rebuild) followed by
// the volatile part, which differs on every call.
std::string system_description(bool rebuild = false);
void system_digest(uint8_t out[16], bool rebuild = false);
// The stable part as the last description built it; empty before.
std::string system_description_stable_part();

// Seeds the temporary-name pair and the cached-ini delay generator, each
// from a digest of its own (run by the load-time initialisers).
void seed_library_generators();

// A 32-bit random value for identifiers; with skip_system the registry is
// not read.
uint32_t random_u32(bool skip_system);

}  // namespace cl
#endif
