// protected_hex.h: secrets kept in settings as lower-case hex of the data
// protection's sealed bytes, for this machine and user.
#pragma once

#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The sealed data as hex; empty on failure. The same entropy must be given
// to open it.
std::string dpapi_protect_hex(const std::string& data, const std::string& entropy);
// The data back; empty for an empty or odd-length text, or when the sealed
// bytes do not open (another entropy, a changed digit).
std::string dpapi_unprotect_hex(const std::string& hex, const std::string& entropy);

}  // namespace cl
#endif
