// os_info.h: the record of the Windows version, edition, language and
// processor count the system runs on, with its description texts. The driver
// fills it with collect_os_info (and refuses versions before 6.1), the
// programs with os_info_init.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cl {

struct os_info {
    uint32_t version = 0;              // major × 100 + minor: 601 Windows 7, 1000 Windows 10 and 11
    uint32_t major = 0, minor = 0, build = 0;
    uint32_t service_pack_major = 0;
    uint32_t language_id = 0;
    uint32_t processors = 0;
    uint32_t page_size = 0;            // programs
    uint32_t service_pack = 0;         // major × 100 + minor: 100 is service pack 1
    uint32_t csd_build_number = 0;     // driver
    bool collected = false;
    // Version at least 6.1, 6.2, 6.3, 6.4 (the driver words them "newer than
    // 600" to "newer than 603").
    bool at_least_601 = false, at_least_602 = false, at_least_603 = false, at_least_604 = false;
    bool tablet = false;               // programs
    bool names_frozen = false;         // programs: the registry names were read
    bool shimmed = false;              // programs: the two version sources disagree
    bool product_data_read = false;    // driver: the CurrentVersion key could be read
    std::u16string name;               // product name (driver without "Microsoft "), or the table name
    std::u16string product_type;       // driver: "CurrentType", else "Checked"/"Free"
    std::u16string edition;            // programs: edition words, each after a blank
    std::u16string description;
    std::u16string version_text;       // the driver's "short version"
    std::u16string name_and_type;      // the programs' "name and processors"
    const char16_t* windows_name = u"Windows NT";   // by version
    std::u16string build_lab;
};

// Driver: fills the record from the system; false (the driver does not start)
// for a version before 6.1, with only the version numbers filled.
bool collect_os_info(os_info& record);
void read_build_lab(os_info& record);

// Programs: fills the record; the registry names are read only while
// os_info_registry_off is clear (it is set: the names come from the table).
void os_info_init(os_info& record);
void os_info_describe(os_info& record);
void os_info_refresh(os_info& record);
void os_info_read_product_name(os_info& record);
inline void os_info_read_build_lab(os_info& record) { read_build_lab(record); }
extern bool os_info_registry_off;

// The edition words of a version (product type 1 workstation, 2 domain
// controller, 3 server; suite mask as the system reports it), each after a
// blank.
std::u16string os_edition_words(uint32_t product_type, uint32_t suite, uint32_t major, uint32_t minor,
                                uint32_t version);
// The table name by version: "Windows 7 (x64)" ... "Windows 10 (x64)".
const char16_t* os_table_name(uint32_t version);
// The product name of a Windows build number ("Windows 10 22H2 (x64)" for
// 19045); a build the table does not know gives "???? (x64)".
std::u16string os_name(uint32_t build);

// The process's (the driver's) record, filled on first use.
const os_info& os_record();
// Fills the process's record again from the system: the driver's record,
// collected at boot before the software hive was there, lacks the product
// data. Not for concurrent readers: the driver's readers are its start
// steps, which are over when the settings loader calls it.
void os_record_collect_again();

// A counted text read as a number in radix 16 unless a prefix (with
// prefixes allowed) says otherwise; blanks first, a sign negates.
uint32_t wsv_to_uint_hex(std::u16string_view text, bool allow_prefix);

}  // namespace cl
