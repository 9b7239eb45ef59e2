// winhttp_error_text_neighbour.cpp: stands in for the HTTP client's table of
// WinHTTP error texts until that client is linked in: it knows no code. The
// definition is weak so that the client's own one replaces it.
#include "common/errtext/winhttp_text.h"

#if !KORVALUNE_KERNEL
namespace cl {

__attribute__((weak)) std::u16string winhttp_error_text(uint32_t)
{
    return {};
}

}  // namespace cl
#endif
