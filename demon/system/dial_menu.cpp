// dial_menu.cpp: the active dial-up connections, enumerated into a buffer
// that doubles while the system asks for more room.
#include "demon/system/dial_menu.h"

#include <algorithm>

#include "demon/system/ras_calls.h"

namespace demon {

namespace {

constexpr uint32_t error_not_enough_memory = 8, error_buffer_too_small = 603;
// More connections than any system keeps: a buffer that never suffices
// ends the listing.
constexpr size_t max_connections = 4096;

}  // namespace

bool _dial_menu::list_ras_connections(ras_connection_list& out)
{
    out.clear();
    for (size_t n = 1; n <= max_connections; n *= 2) {
        std::vector<ras_conn_w> buffer(n);
        uint32_t bytes = uint32_t(n * sizeof(ras_conn_w)), count = 0;
        const uint32_t result = ras_enum_connections(buffer.data(), &bytes, &count);
        if (result == error_buffer_too_small || result == error_not_enough_memory) continue;
        if (result != 0) return false;
        count = uint32_t(std::min<size_t>(count, n));
        for (uint32_t i = 0; i < count; ++i) {
            const char16_t* name = buffer[i].entry_name;
            out.push_back({std::u16string(name, size_t(std::find(name, name + 256, u'\0') - name)),
                           buffer[i].handle});
        }
        return true;
    }
    return false;
}

}  // namespace demon
