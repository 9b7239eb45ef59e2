// win_error.cpp: the last-error code lives per thread, as on the home platform.
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {
thread_local uint32_t last_error = error_success;
}

uint32_t get_last_error() noexcept { return last_error; }
void set_last_error(uint32_t code) noexcept { last_error = code; }

}  // namespace win
