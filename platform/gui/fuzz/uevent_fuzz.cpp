// uevent_fuzz.cpp: random bytes as a kernel device announcement through the
// reader that turns it into a device interface's arrival or removal.
#include <cstddef>
#include <cstdint>

#include "platform/gui/uevent_source.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (auto change = gui::detail::parse_uevent(data, size)) {
        // The path must be whole text: reading every unit catches a bad one.
        volatile char16_t sum = 0;
        for (char16_t c : change->name) sum = char16_t(sum + c);
    }
    return 0;
}
