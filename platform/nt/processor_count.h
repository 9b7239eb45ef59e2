// processor_count.h: a larger simulated machine for tests. The kernel's
// processor count is the host's; a test of per-processor behaviour (worker
// counts that follow the processors) may ask for at least n processors, so
// that it runs the same cases on a two-core host as on a larger one.
#pragma once

#include <cstdint>

namespace nt {

// From now on active_processor_count() answers at least n; 0 goes back to
// the host's count. Processor numbers stay the host's (below its count).
void set_processors_at_least(uint32_t n) noexcept;

}  // namespace nt
