// winhttp_text.h: the English text of a WinHTTP error code, which the HTTP
// client provides; the error texts ask it for codes of that kind.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

std::u16string winhttp_error_text(uint32_t code);

}  // namespace cl
#endif
