// smbios_fuzz.cpp: random raw firmware tables through the SMBIOS walk and
// the field readers.
#include <cstddef>
#include <cstdint>

#include "common/system/smbios.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    cl::smbios_info r;
    cl::parse_smbios_table(data, size, r);
    cl::smbios_extract(r);
    cl::smbios_type_list(r.entries);
    cl::smbios_slot_list(r.entries);
    cl::smbios_memory_list(r.entries);
    return 0;
}
