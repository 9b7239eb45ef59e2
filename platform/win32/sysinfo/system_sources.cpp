// system_sources.cpp: the firmware table from the host's DMI files, the
// random sources over getrandom, and the in-process "KERNEL32.DLL".
#include "platform/win32/sysinfo/system_sources.h"

#include <sched.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "platform/win32/module/virtual_library.h"

namespace win {
namespace {

// Supplies firmware data, random bytes and the process and processor numbers from the host. The
// firmware call rereads two files each time and joins them behind a short header, while the UUID
// and both random calls share one getrandom loop.
std::vector<uint8_t> read_all(const char* path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool random_bytes(void* buffer, size_t length)
{
    auto* p = static_cast<uint8_t*>(buffer);
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until the whole buffer is filled.
    while (length) {
        const ssize_t n = ::getrandom(p, length, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        length -= size_t(n);
    }
    return true;
}

// The constant exists for its initializer, which registers the library during static
// initialisation without an explicit call.
[[maybe_unused]] const bool kernel32_present = (add_kernel32_library(), true);

}  // namespace

uint32_t get_system_firmware_table(uint32_t provider, uint32_t table_id, void* buffer, uint32_t size)
{
    if (provider != firmware_provider_rsmb || table_id != 0) return 0;
    const std::vector<uint8_t> table = read_all("/sys/firmware/dmi/tables/DMI");
    if (table.empty()) return 0;
    const std::vector<uint8_t> entry = read_all("/sys/firmware/dmi/tables/smbios_entry_point");
    uint8_t header[8] = {};
    // The two entry point formats hold major, minor and revision at different offsets. When
    // neither is recognised, those bytes stay 0 and the table is still returned.
    if (entry.size() >= 0x1F && std::memcmp(entry.data(), "_SM_", 4) == 0) {
        header[1] = entry[6];
        header[2] = entry[7];
        header[3] = entry[0x1E];
    } else if (entry.size() >= 10 && std::memcmp(entry.data(), "_SM3_", 5) == 0) {
        header[1] = entry[7];
        header[2] = entry[8];
        header[3] = entry[9];
    }
    const uint32_t length = uint32_t(table.size());
    std::memcpy(header + 4, &length, 4);
    const uint32_t need = 8 + length;
    // A missing or short buffer is left untouched but the size is still returned, so a caller can
    // ask first and allocate after: a 1000-byte table needs 1008.
    if (buffer && size >= need) {
        std::memcpy(buffer, header, 8);
        std::memcpy(static_cast<uint8_t*>(buffer) + 8, table.data(), table.size());
    }
    return need;
}

void add_kernel32_library()
{
    add_virtual_library(system_library_path(u"KERNEL32.DLL"),
                        {{"GetSystemFirmwareTable", reinterpret_cast<void*>(&get_system_firmware_table)}});
}

uint32_t uuid_create(uint8_t out[16])
{
    if (!random_bytes(out, 16)) return 1;
    // Only the high four bits are replaced, so 0xAB becomes 0x4B and the low bits stay random.
    out[7] = uint8_t((out[7] & 0x0F) | 0x40);   // version 4, in the GUID's little-endian third field
    out[8] = uint8_t((out[8] & 0x3F) | 0x80);   // the standard's variant
    return 0;
}

int rand_s(uint32_t* value)
{
    if (!value) return EINVAL;
    return random_bytes(value, sizeof *value) ? 0 : EIO;
}

bool crypt_gen_random(uint32_t length, uint8_t* buffer)
{
    return buffer && random_bytes(buffer, length);
}

uint32_t get_current_process_id() noexcept
{
    return uint32_t(::getpid());
}

uint32_t get_current_processor_number() noexcept
{
    // The answer is a snapshot, as the thread may move to another processor right afterwards; a
    // failed query reads as 0.
    const int cpu = ::sched_getcpu();
    return cpu < 0 ? 0 : uint32_t(cpu);
}

}  // namespace win
