// last_input.cpp: the last input's tick count, process-wide.
#include "platform/win32/sysinfo/last_input.h"

#include <atomic>

#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Keeps one tick for the whole process: input reports store it and queries load it, atomically, so
// neither side needs a lock.
std::atomic<uint32_t> last_input_tick{0};

}  // namespace

bool get_last_input_info(lastinputinfo* info)
{
    // A wrong size fails before time is written.
    if (!info || info->size != sizeof(lastinputinfo)) {
        set_last_error(error_invalid_parameter);
        return false;
    }
    info->time = last_input_tick.load();
    return true;
}

void note_user_input(uint32_t tick) { last_input_tick.store(tick); }

}  // namespace win
