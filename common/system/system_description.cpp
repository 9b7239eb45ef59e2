// system_description.cpp: the parts of the system description, the seeding
// of the generators from its digest, and random_u32.
#include "common/system/system_description.h"

#if !KORVALUNE_KERNEL
#include <cstring>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

#include "common/address/address.h"
#include "common/clock/hrtime.h"
#include "common/digest/md5.h"
#include "common/file/file_hnd.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/registry/winreg_key.h"
#include "common/security/admin.h"
#include "common/strutil/edit.h"
#include "common/sysinfo/cpuid_info.h"
#include "common/sysinfo/os_info.h"
#include "common/system/adapters_info.h"
#include "common/system/smbios.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "common/time/packed_time.h"
#include "platform/win32/security/accounts.h"
#include "platform/win32/sync/thread.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace cl {
namespace {

// Builds a text from slow-changing machine facts and from clocks, counters and random sources, and
// hashes it with MD5 to seed the library's generators. The stable part is built under this lock
// and cached; the volatile part is appended to a copy after the lock is released. Sources that
// fail mostly add an empty field or none, so the text is still produced. random_u32 takes a
// shorter path of its own, hashing a small text without the cache.
std::mutex stable_lock;   // the cache is written at load, read later
// Empty means not built yet, which is what system_description tests.
std::string stable_cache;

constexpr char16_t current_version_key[] = u"Software\\Microsoft\\Windows NT\\CurrentVersion";

guid new_uuid()
{
    // Zeroed first, so the guid is made from defined bytes whatever the call does.
    uint8_t bytes[16] = {};
    win::uuid_create(bytes);
    guid g;
    std::memcpy(&g, bytes, 16);
    return g;
}

guid uuid_of(const std::array<uint8_t, 16>& bytes)
{
    guid g;
    // Copies the bytes as they lie. On a little-endian machine the first three guid fields thus
    // print with their bytes reversed: 10 11 12 13 becomes 13121110.
    std::memcpy(&g, bytes.data(), 16);
    return g;
}

#if defined(__x86_64__) || defined(__i386__)
// The target attribute lets this one function use the instruction without building the whole file
// for it. Callers must check the CPUID bit first, and use value only when the result is true,
// since the instruction may have no number ready.
__attribute__((target("rdrnd"))) bool read_rdrand(uint32_t& value)
{
    unsigned int v = 0;
    const bool ok = _rdrand32_step(&v) != 0;
    value = v;
    return ok;
}
#endif

std::string build_stable_part()
{
    std::string text;
    // A copy, so the refresh changes this local record and not the shared one.
    os_info os = os_record();
    os_info_refresh(os);
    format_append(text, "%?; %,.2?.%? SP%? (%?); ", os.description, os.version, os.build, os.service_pack_major,
                  os.build_lab);
    const cpuid_info& cpu = cpuid_record();
    // The vendor text is at most 12 characters and may fill its array without a NUL, hence the
    // bounded length.
    format_append(text, "%?; %?; %?; ", cpu.brand_text, std::string(cpu.vendor, strnlen(cpu.vendor, 12)),
                  cpu.signature());
    winreg_key key;
    // If the key does not open, the four fields are missing altogether; if only a value is
    // missing, its field is there but empty.
    if (winreg_open(key, current_version_key, win::hkey_local_machine, win::key_read)) {
        for (const char16_t* name : {u"ProductId", u"Systemroot", u"RegisteredOwner", u"RegisteredOrganisation"}) {
            std::u16string value;
            winreg_query_string(key, name, value);   // a missing value gives ""
            format_append(text, "%?; ", value);
        }
    }
    char user[64] = {};
    uint32_t size = 64;
    if (!win::get_user_name_a(user, &size)) user[0] = 0;
    format_append(text, "%?; ", std::string(user, strnlen(user, 63)));
    char16_t computer[64] = {};
    // The size is both input and output, so it must be set again after the user name call changed
    // it.
    size = 64;
    if (!win::get_computer_name_w(computer, &size)) computer[0] = 0;
    // Cut after conversion, because one UTF-16 unit can become several bytes in the ANSI code
    // page.
    format_append(text, "%?; ", to_multibyte_sz(cp_acp, computer).substr(0, 63));
    // A fresh UUID makes each build of this part different; it stays the same between calls only
    // because the result is cached.
    format_append(text, "%?; ", new_uuid());
    format_append(text, "%?; ", computer_account_sid());
    format_append(text, "%?; ", adapters_info_text(false));
    return text;
}

void add_volatile_part(std::string& text)
{
    win::filetime now;
    win::get_system_time_as_file_time(&now);
    int64_t counter = 0;
    win::query_performance_counter(&counter);
    format_append(text, "%x; %x; %x; ", uint64_t(win::file_time_value(now)), win::get_tick_count64(), uint64_t(counter));
    const cpuid_info& cpu = cpuid_record();
#if defined(__x86_64__) || defined(__i386__)
    // Bit 4 of EDX in CPUID leaf 1 reports the time-stamp counter.
    if (cpu.leaf1[3] & (1u << 4)) format_append(text, "%x; ", uint64_t(__rdtsc()));
    uint32_t hardware_random;
    // Bit 30 of ECX reports RDRAND. It is tested first because the instruction faults on a
    // processor without it.
    if ((cpu.leaf1[2] & (1u << 30)) && read_rdrand(hardware_random)) format_append(text, "%x; ", hardware_random);
#else
    (void)cpu;
#endif
    format_append(text, "%x; %x; %x; ", win::get_current_thread_id(), win::get_current_process_id(),
                  win::get_current_processor_number());
    format_append(text, "%x; ", ini_delay_step());
    format_append(text, "%x; ", temp_name_number());
    format_append(text, "%?; ", new_uuid());
    for (int i = 0; i < 8; ++i) {
        uint32_t v;
        // A nonzero result is an error code; the loop then ends with the values it already has.
        if (win::rand_s(&v) != 0) break;
        format_append(text, "%x; ", v);
    }
    smbios_info firmware;
    // Without the firmware function these six fields are left out; with an empty table they are
    // still written, mostly empty.
    if (read_smbios_table(firmware)) {
        smbios_extract(firmware);
        // Trims copies, since smbios_extract keeps the strings as the firmware pads them.
        std::string maker = firmware.board_manufacturer, serial = firmware.board_serial;
        trim_left(maker), trim_right(maker), trim_left(serial), trim_right(serial);
        format_append(text, "%?; %?; %?; ", maker, serial, uuid_of(firmware.system_uuid));
        format_append(text, "%?; %?; %?; ", smbios_slot_list(firmware.entries), smbios_memory_list(firmware.entries),
                      smbios_type_list(firmware.entries));
        smbios_info_clear(firmware);
    }
    uint8_t random[16];
    // On failure the array is uninitialised, so nothing from it is written.
    if (win::crypt_gen_random(16, random)) {
        for (uint8_t b : random) format_append(text, "%02x", b);
        text += "; ";
    }
}

// Reads n bytes, at most 8, lowest first: 78 56 34 12 with n = 4 gives 0x12345678, whatever the
// machine's byte order.
uint64_t little_endian(const uint8_t* p, int n)
{
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

}  // namespace

std::string system_description(bool rebuild)
{
    std::string text;
    {
        std::lock_guard guard(stable_lock);
        // Checked and filled under one lock, so two threads calling first do not both build the
        // text or read it half-written.
        if (stable_cache.empty() || rebuild) stable_cache = build_stable_part();
        text = stable_cache;
    }
    // Works on the caller's own copy, so the slower volatile sources are queried without holding
    // the lock.
    add_volatile_part(text);
    return text;
}

std::string system_description_stable_part()
{
    std::lock_guard guard(stable_lock);
    return stable_cache;
}

// Hashes a newly made description, so two calls give different digests even with the same stable
// part.
void system_digest(uint8_t out[16], bool rebuild)
{
    const std::string text = system_description(rebuild);
    md5_context ctx;
    md5_digest(ctx, text.data(), text.size(), out);
}

void seed_library_generators()
{
    uint8_t digest[16];
    system_digest(digest);
    seed_temp_names(little_endian(digest, 8));
    // A second digest rather than the unused half of the first, so the two seeds are not parts of
    // one value. Its text also takes in a number from the temporary-name generator seeded just
    // before.
    system_digest(digest);
    seed_ini_delays(uint32_t(little_endian(digest, 4)));
}

uint32_t random_u32(bool skip_system)
{
    // Stays empty when the registry is skipped or not readable; the hash then rests on the clocks,
    // the name number, the thread id and the stack address.
    std::string description;
    if (!skip_system && hklm_software_readable()) {
        const os_info& os = os_record();
        // The version is held times 100, so 603 prints as 6.03; 1000 and above use the fixed text.
        std::u16string text = os.version >= 1000 ? std::u16string(u"10.00") : format(u"%,.2?", os.version);
        text += u"; ";
        winreg_key key;
        if (winreg_open(key, current_version_key, win::hkey_local_machine, win::key_read)) {
            bool first = true;
            for (const char16_t* name : {u"ProductId", u"Systemroot", u"RegisteredOwner", u"RegisteredOrganisation"}) {
                std::u16string value;
                // The product id is left out on builds after 10586.
                if (!(first && os.build > 10586)) winreg_query_string(key, name, value);
                // The separator is written even when the product id was left out, so the fields
                // keep their places: "10.00; ; C:\Windows; ...".
                if (!first) text += u"; ";
                text += value;
                first = false;
            }
        }
        description = to_utf8(text);
    }
    // Only its address is used: threads running at the same moment have different stacks, and so
    // different texts.
    int local = 0;
    const std::string text = format("%x %x %x %x %? %p", uint64_t(time_now_value(true)), hrtime_now(),
                                    temp_name_number(), win::get_current_thread_id(), description,
                                    static_cast<const void*>(&local));
    md5_context ctx;
    uint8_t digest[16];
    md5_digest(ctx, text.data(), text.size(), digest);
    return uint32_t(little_endian(digest, 4));
}

}  // namespace cl
#endif
