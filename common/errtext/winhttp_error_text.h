// winhttp_error_text.h: the English texts of WinHTTP error codes, the
// fallback of the system error texts for that kind of code (used by them and
// by the HTTP client).
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The sentence of a known code; "WinHttp error %u." for another code from
// 12000 to 12192; empty for every other code.
std::u16string winhttp_error_text(uint32_t code);

}  // namespace cl
#endif
