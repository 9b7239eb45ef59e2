// memory.h: address checks of the kernel stand-in: the border between user
// and kernel space, whether an address is mapped, and byte probes that
// report an access fault instead of taking it.
#pragma once

#include <cstdint>

namespace nt {

// The highest user-mode address, as on x64. Every buffer of the host
// process lies below it: user-mode buffers reach the driver as host memory.
inline constexpr uintptr_t highest_user_address = 0x7FFFFFFEFFFF;

// True when the byte at the address can be read.
bool is_address_valid(const void* address) noexcept;
// One byte read or written; false where the access would fault.
bool probe_read_byte(const void* address, uint8_t& out) noexcept;
bool probe_write_byte(void* address, uint8_t value) noexcept;

}  // namespace nt
