// connection_settings_fuzz.cpp: random text, as global.ini and the network
// give it to the connection evaluation, through the reading of a
// [LAN_connections] value and the making of a connection key's name from
// an adapter's description: a value is taken only when it is a whole
// unsigned decimal number of 32 bits, and a name never holds what would
// break the key (a control character or "=") or runs past 255 characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "dll/service/connection_eval.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::u16string text;
    for (size_t i = 0; i + 1 < size; i += 2)
        text.push_back(char16_t(data[i] | data[i + 1] << 8));
    // Narrow input reads as Latin-1 too, so that digits are found often.
    std::u16string narrow(data, data + size);
    for (const std::u16string* t : {&text, &narrow}) {
        uint32_t value = 0;
        if (velkond::parse_connection_value(*t, value)) {
            if (t->empty() || t->size() > 10)
                std::abort();
            uint64_t check = 0;
            for (char16_t c : *t) {
                if (c < u'0' || c > u'9')
                    std::abort();
                check = check * 10 + uint32_t(c - u'0');
            }
            if (check != value)
                std::abort();
        }
        const std::u16string name = velkond::connection_name(*t);
        if (name.size() > 255)
            std::abort();
        for (char16_t c : name)
            if (c < 0x20 || c == u'=')
                std::abort();
        velkond::connection_setting_text(value);
    }
    return 0;
}
