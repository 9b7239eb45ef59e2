// os_info.cpp: both builds' ways of filling the OS record. The version is the
// one the machine reports (its registry values); the texts follow the
// driver's and the programs' own formats.
#include "common/sysinfo/os_info.h"

#include <utility>

#include "common/format/format.h"
#include "common/sync/build.h"
#include "common/sysinfo/system_registry.h"
#include "common/text/number_scan.h"
#include "platform/nt/irql.h"

namespace cl {

// Fills a record with the Windows version, language, processor count and names, and composes the
// report texts from it. The kernel build goes through collect_os_info, the other through
// os_info_init and os_info_describe; collected_record picks between them at compile time. One
// record per process is filled on first use and handed out by os_record, and
// os_record_collect_again replaces its contents in place. The texts are composed last because they
// are built from the other fields. This switch keeps os_info_init and os_info_refresh away from
// the registry's product names while it is true.
bool os_info_registry_off = true;

namespace {
constexpr std::u16string_view x64 = u" (x64)";
constexpr uint32_t page_size = 4096;

// A single processor is not mentioned; any other count is.
std::u16string processors_text(uint32_t n) { return n != 1 ? format(u" (%? procs)", n) : std::u16string(); }

// Takes major * 100 + minor. 0 gives no text, and a pack without a minor number is shown by its
// major alone: 100 becomes ", SP1".
std::u16string service_pack_text(uint32_t sp)
{
    if (sp == 0)
        return std::u16string();
    return sp % 100 == 0 ? format(u", SP%?", sp / 100) : format(u", SP%,.2?", sp);
}

// The flags are cumulative: version 1000 sets all four, 602 only the first two. It must run after
// the version is set.
void set_version_flags(os_info& r)
{
    r.at_least_601 = r.version >= 601;
    r.at_least_602 = r.version >= 602;
    r.at_least_603 = r.version >= 603;
    r.at_least_604 = r.version >= 604;
    r.windows_name = os_table_name(r.version);
}

// Hands back the registry text through the parameter and its value in radix 16 as the result:
// "0409" gives 0x409, that is 1033.
uint32_t default_language(std::u16string& text)
{
    read_machine_string(u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", text);
    return wsv_to_uint_hex(text, true);
}
}  // namespace

uint32_t wsv_to_uint_hex(std::u16string_view text, bool allow_prefix) { return uint32_t(wsv_to_int_b(text, allow_prefix)); }

const char16_t* os_table_name(uint32_t version)
{
    // Tested from the highest version down, so the first match is the right one. 1000 gives the
    // Windows 10 name, and anything below 601 gives "Windows NT".
    return version >= 604 ? u"Windows 10 (x64)"
         : version >= 603 ? u"Windows 8.1 (x64)"
         : version >= 602 ? u"Windows 8 (x64)"
         : version >= 601 ? u"Windows 7 (x64)"
                          : u"Windows NT";
}

void read_build_lab(os_info& r)
{
    r.build_lab.clear();
    // The second value is read only if the first is missing or empty.
    if (!read_machine_string(current_version_key, u"BuildLabEx", r.build_lab) || r.build_lab.empty())
        read_machine_string(current_version_key, u"BuildLab", r.build_lab);
}

bool collect_os_info(os_info& r)
{
    system_version_numbers(r.major, r.minor, r.build);
    // 6.1 becomes 601 and 10.0 becomes 1000, so versions compare as plain numbers.
    r.version = r.major * 100 + r.minor;
    // Leaves before "collected" is set, so a refused record shows it by that flag as well as by
    // the return value.
    if (r.version < 601)
        return false;
    r.collected = true;
    uint32_t csd = 0;
    read_machine_dword(u"SYSTEM\\CurrentControlSet\\Control\\Windows", u"CSDVersion", csd);
    // The second byte is the major number and the low byte the minor one: 0x0100 gives 100,
    // service pack 1.
    r.service_pack = (csd & 0xFF) + 100 * ((csd >> 8) & 0xFF);
    r.service_pack_major = r.service_pack / 100;
    std::u16string language_text;
    r.language_id = default_language(language_text);
    r.processors = nt::active_processor_count();
    r.name.clear();
    r.product_type.clear();
    r.csd_build_number = 0;
    r.product_data_read = machine_key_exists(current_version_key);
    if (r.product_data_read) {
        read_machine_string(current_version_key, u"CurrentType", r.product_type);
        read_machine_string(current_version_key, u"ProductName", r.name);
        // Searching backwards from position 0 can match only at the start; the prefix is 10
        // characters long, blank included.
        if (r.name.rfind(u"Microsoft ", 0) == 0)
            r.name.erase(0, 10);
        std::u16string csd_build;
        read_machine_string(current_version_key, u"CSDBuildNumber", csd_build);
        r.csd_build_number = str_to_uint(csd_build, false);
    }
    if (r.name.empty())
        r.name = u"Windows NT";
    if (r.product_type.empty())
        r.product_type = u"Free";   // the machine runs no checked kernel
    std::u16string procs = processors_text(r.processors);
    std::u16string sp = service_pack_text(r.service_pack);
    std::u16string csd_text = r.csd_build_number ? format(u".%?", r.csd_build_number) : std::u16string();
    r.description = format(u"%? %?%?%? v%,.2?.%?%?%?, LangId %?", r.name, r.product_type, x64, procs, r.version,
                           r.build, sp, csd_text, language_text);
    r.version_text = format(u"%,.2?.%?%?%?%?", r.version, r.build, sp, csd_text, x64);
    r.name_and_type = format(u"%? %?%?", r.name, r.product_type, procs);
    set_version_flags(r);
    read_build_lab(r);
    return true;
}

// Appends words in a fixed order, so the sequence of the tests is the word order of the result.
// server_word and edition_word collect whether " Server" and " Edition" must follow later. Product
// type 3, suite 0x2 and version 601 give " Server 2008 R2 Enterprise Edition"; product type 1 with
// suite 0x100 and version 601 gives an empty text.
std::u16string os_edition_words(uint32_t p, uint32_t s, uint32_t major, uint32_t minor, uint32_t v)
{
    // The system metrics of server R2, media center and starter editions are
    // 0 on every machine here.
    const bool server_r2 = false, media_center = false, starter = false;
    std::u16string e;
    bool server_word = false, edition_word = false;
    if (p == 1) {
        if (major == 4)
            e += u" Workstation";
        else if (v == 500 || (v == 501 && !(s & 0x200)))
            e += u" Professional";
    }
    if (s & 0x200)
        e += u" Home";
    if (s & 0x4)
        e += u" BackOffice";
    if (s & 0x10)
        e += u" Terminal Services";
    // With both small business bits set, only the restricted wording appears.
    if (s & 0x20) {
        e += u" Restricted Small Business";
        server_word = true;
    } else if (s & 0x1) {
        e += u" Small Business";
        server_word = true;
    }
    if (s & 0x80) {
        e += u" Datacenter";
        (v == 500 ? server_word : edition_word) = true;
    }
    // Bit 0x2 reads " Advanced" for version 500 and stands before the server word; the later test
    // turns it into " Enterprise" for versions other than 5.0.
    if ((s & 0x2) && v == 500)
        e += u" Advanced";
    if (s & 0x2000) {
        e += u" Storage";
        server_word = true;
    }
    const char16_t* server = p == 2 ? u" Domain Controller" : u" Server";
    // The home server bit adds the server word itself, whatever the product type; the else keeps
    // it from being added twice.
    if (s & 0x8000) {
        e += u" Home";
        e += server;
    } else if (server_word || p == 2 || p == 3) {
        e += server;
    }
    if (v == 502 && p == 3 && s != 0x8000) {
        e += u" 2003";
        if (server_r2)
            e += u" R2";
    }
    if (v == 600 && p != 1)
        e += u" 2008";
    if (v == 601 && p != 1)
        e += u" 2008 R2";
    if (v == 602 && p != 1)
        e += u" 2012";
    if (s & 0x400) {
        e += u" Web";
        edition_word = true;
    }
    if ((s & 0x2) && !(major == 5 && minor == 0)) {
        e += u" Enterprise";
        edition_word = true;
    }
    if (s & 0x4000) {
        e += u" Compute Cluster";
        edition_word = true;
    }
    if (v == 501 && media_center) {
        e += u" Media Center";
        edition_word = true;
    }
    if (starter)
        e += u" Starter Edition";
    else if (edition_word)
        e += u" Edition";
    if (s & 0x1000)
        e += u" Security Appliance";
    return e;
}

void os_info_init(os_info& r)
{
    // The version functions of the system (the kernel's numbers and the
    // compatibility-filtered ones) both report the machine's version here,
    // so the record is never shimmed.
    uint32_t major, minor, build;
    system_version_numbers(major, minor, build);
    const uint32_t platform_id = 2, product_type = 1, suite = 0x100, sp_major = 0, sp_minor = 0;
    r.version = major * 100 + minor;
    r.major = major;
    r.minor = minor;
    // Only the low 16 bits of the build number are kept.
    r.build = build & 0xFFFF;
    r.collected = true;
    r.edition.clear();
    r.shimmed = false;
    r.tablet = false;
    if (platform_id == 1 || platform_id == 2) {
        r.service_pack_major = r.shimmed ? 0 : sp_major;
        r.service_pack = r.shimmed ? 0 : sp_major * 100 + sp_minor;
        set_version_flags(r);
        if (!os_info_registry_off)
            os_info_read_product_name(r);
        // Reached with an empty name when the registry was skipped or gave nothing; the table
        // name, already chosen by set_version_flags, then serves.
        if (r.name.empty())
            r.name = r.windows_name;
        r.edition = os_edition_words(product_type, suite, major, minor, r.version);
    } else {
        r.name = u"unknown";
    }
    r.processors = nt::active_processor_count();
    r.page_size = page_size;
    std::u16string language_text;
    r.language_id = default_language(language_text);
    os_info_describe(r);
}

// Rebuilds the three texts from fields already in the record, so name, edition, processors,
// service pack and language must be set before the call.
void os_info_describe(os_info& r)
{
    std::u16string procs = processors_text(r.processors);
    std::u16string sp = r.shimmed ? std::u16string() : service_pack_text(r.service_pack);
    // The table names end in " (x64)" already; it is not said twice.
    std::u16string_view suffix = r.name.size() >= x64.size() && r.name.ends_with(x64) ? u"" : x64;
    // The language appears here as four hexadecimal digits, whereas collect_os_info puts in the
    // registry text itself.
    r.description = format(u"%?%?%? v%,.2?.%?%?%?, LangId %04x", r.name, suffix, procs, r.version, r.build,
                           r.edition, sp, r.language_id);
    r.name_and_type = format(u"%?%?", r.name, procs);
    r.version_text = format(u"%,.2?.%?%?%?%?", r.version, r.build, r.edition, sp, x64);
}

void os_info_read_product_name(os_info& r)
{
    if (machine_key_exists(current_version_key)) {
        std::u16string name;
        if (read_machine_string(current_version_key, u"ProductName", name)) {
            if (name.rfind(u"Microsoft ", 0) == 0)
                name.erase(0, 10);
            r.name = name;
        }
        if (!r.name.empty()) {
            std::u16string type;
            read_machine_string(current_version_key, u"CurrentType", type);
            r.name += u' ';
            r.name += type;
        }
    }
    read_build_lab(r);
    // Set even when the key does not exist, so a later os_info_refresh does not try again.
    r.names_frozen = true;
}

void os_info_refresh(os_info& r)
{
    if (r.names_frozen || os_info_registry_off)
        return;
    os_info_read_product_name(r);
    // The texts contain the name, so they must be composed anew after it changes.
    os_info_describe(r);
}

namespace {
os_info collected_record()
{
    os_info r;
    if constexpr (kernel_build)
        collect_os_info(r);
    else
        os_info_init(r);
    return r;
}

os_info& process_record()
{
    // A local static is initialised once, on the first call, even if several threads arrive
    // together.
    static os_info record = collected_record();
    return record;
}
}  // namespace

const os_info& os_record()
{
    return process_record();
}

void os_record_collect_again()
{
    // The new record is complete before the shared one is touched. The object stays the same, so
    // references from os_record remain valid and show the new contents, but pointers into its
    // strings do not survive.
    os_info fresh = collected_record();
    process_record() = std::move(fresh);
}

}  // namespace cl
