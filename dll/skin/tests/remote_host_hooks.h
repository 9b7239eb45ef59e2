// remote_host_hooks.h: the skin tests' remote host: display-key events the
// test queues for the next paints, and the pictures the paints delivered.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <vector>

namespace skin_test {

struct remote_host_record {
    std::mutex lock;
    std::set<int32_t> keydowns, keyups;   // pending, taken by the paint
    std::vector<std::vector<uint32_t>> pictures;
    std::vector<uint8_t> alphas;
    void clear();
};

remote_host_record& remote_host();

}  // namespace skin_test
