// system_error_text_neighbour.cpp: error texts from the built-in WinHTTP
// table, or the bare code.
#include "common/http_client/system_error_text_neighbour.h"

#include "common/format/format.h"
#include "common/errtext/winhttp_error_text.h"
#include "platform/win32/sync/win_error.h"

namespace cl::neighbour {

std::u16string system_error_text(uint32_t code, uint32_t kind)
{
    const uint32_t kept = win::get_last_error();
    std::u16string text = kind == 2 ? winhttp_error_text(code) : std::u16string();
    if (text.empty())
        text = format(u"Error %u", code);
    win::set_last_error(kept);
    return text;
}

}  // namespace cl::neighbour
