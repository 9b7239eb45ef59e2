// win_error.h: the calling thread's last-error code, as Win32 functions leave
// it, and the codes the stand-ins set.
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t error_success = 0;
inline constexpr uint32_t error_file_not_found = 2;
inline constexpr uint32_t error_access_denied = 5;
inline constexpr uint32_t error_invalid_handle = 6;
inline constexpr uint32_t error_not_enough_memory = 8;
inline constexpr uint32_t error_not_supported = 50;
inline constexpr uint32_t error_invalid_parameter = 87;
inline constexpr uint32_t error_already_exists = 183;

uint32_t get_last_error() noexcept;
void set_last_error(uint32_t code) noexcept;

}  // namespace win
