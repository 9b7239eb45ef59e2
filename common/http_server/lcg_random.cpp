// lcg_random.cpp: the two generators behind one lock.
#include "common/http_server/lcg_random.h"

#include <chrono>
#include <mutex>

#include <unistd.h>

namespace cl {

namespace {

// Steps two small generators together under one lock and joins their states into one number;
// states 0 and 0 give 150889 * 312500 + 66037 = 47152878537 next.
std::mutex lcg_lock;
bool seeded = false;
uint32_t state_a = 0, state_b = 0;

// Runs with lcg_lock already held by lcg_next; locking it again here would deadlock.
void seed_from_clock()
{
    const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
    state_a = uint32_t((now ^ uint64_t(::getpid())) % 714025);
    state_b = uint32_t((now >> 20) % 312500);
    seeded = true;
}

}  // namespace

void lcg_seed(uint32_t a, uint32_t b)
{
    std::lock_guard<std::mutex> guard(lcg_lock);
    state_a = a % 714025;
    state_b = b % 312500;
    seeded = true;
}

uint64_t lcg_next()
{
    std::lock_guard<std::mutex> guard(lcg_lock);
    if (!seeded) seed_from_clock();
    state_a = uint32_t((uint64_t(state_a) * 4096 + 150889) % 714025);
    state_b = uint32_t((uint64_t(state_b) * 741 + 66037) % 312500);
    return uint64_t(state_a) * 312500 + state_b;
}

}  // namespace cl
