// user_geo.cpp: the user's nation read from the registry store.
#include "platform/win32/crash/user_geo.h"

#include <string>

#include "platform/win32/registry/registry.h"

namespace win {

// Reads the nation as text from the current user's registry and parses its leading decimal digits;
// a missing key, a value of another type or text without a leading digit gives the United States.
int32_t get_user_geo_id(uint32_t geo_class)
{
    if (geo_class != geoclass_nation)
        return geoid_not_available;
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_current_user, u"Control Panel\\International\\Geo", 0, key_read, &key) != 0)
        return geoid_united_states;
    char16_t buffer[16] = {};
    // Two bytes short of the buffer, so a zero character always ends the text.
    uint32_t type = 0, size = sizeof buffer - 2;
    const lstatus st = reg_query_value_ex_w(key, u"Nation", nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size);
    reg_close_key(key);
    if (st != 0 || type != reg_sz)
        return geoid_united_states;
    int32_t value = 0;
    bool digits = false;
    // The bound is checked before each digit, so value reaches 999999999 at most and fits int32_t.
    for (const char16_t* p = buffer; *p >= u'0' && *p <= u'9' && value < 100000000; ++p) {
        value = value * 10 + (*p - u'0');
        digits = true;
    }
    return digits ? value : geoid_united_states;
}

}  // namespace win
