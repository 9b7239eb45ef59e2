// system_error_text_neighbour.h: the least of the system error-text service
// that the HTTP client needs until the library's error texts exist: no
// system message table, the built-in WinHTTP texts for that kind, else
// "Error %u".
#pragma once

#include <cstdint>
#include <string>

namespace cl::neighbour {

// Kind 2 asks for WinHTTP codes. The thread's last error is kept.
std::u16string system_error_text(uint32_t code, uint32_t kind);

}  // namespace cl::neighbour
