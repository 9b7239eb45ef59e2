// smbios.cpp: structure walking and the fields of the DMTF SMBIOS
// standard's baseboard (type 2), system (1), port connector (8), system
// slot (9) and memory device (17) structures.
#include "common/system/smbios.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <cstring>

#include "common/dll/dll_cache.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace cl {
namespace {

// The string a field names; empty when the structure is too short, the
// number is 0 or beyond the structure's strings.
std::string string_field(const smbios_entry& e, size_t offset)
{
    // Offsets count from the start of the structure, as in the standard, while formatted begins
    // after the 4-byte header: offset 16 is formatted[12].
    if (offset < 4 || offset - 4 >= e.formatted.size()) return {};
    const uint8_t n = uint8_t(e.formatted[offset - 4]);
    if (n == 0 || n > e.strings.size()) return {};
    return e.strings[n - 1];
}

// Tells a field that is present but names no string from one that lies beyond the structure's end;
// string_field gives "" for both.
bool reaches(const smbios_entry& e, size_t offset)
{
    return offset >= 4 && offset - 4 < e.formatted.size();
}

std::string joined_sorted(std::vector<std::string> items)
{
    std::sort(items.begin(), items.end());
    std::string text;
    for (const std::string& s : items) {
        // The separator depends on text being non-empty, so callers drop empty items before they
        // get here.
        if (!text.empty()) text += '-';
        text += s;
    }
    return text;
}

}  // namespace

void parse_smbios_table(const uint8_t* data, size_t size, smbios_info& record)
{
    // The entries go first, so a short table leaves none, while a header from an earlier call
    // stays when fewer than 8 bytes come.
    record.entries.clear();
    if (size >= 8) {
        uint64_t h = 0;
        for (int i = 7; i >= 0; --i) h = h << 8 | data[i];
        record.header = h;
    }
    size_t offset = 8;
    // A structure needs its whole 4-byte header in the data: type, length and two handle bytes.
    while (offset + 3 < size) {
        const uint8_t length = data[offset + 1];
        // The length counts the header, so 5 is the least that leaves a formatted byte. Stopping
        // here also keeps a zero length from being taken as a structure.
        if (length < 5) break;
        smbios_entry e;
        e.type = data[offset];
        e.handle = uint16_t(data[offset + 2] | data[offset + 3] << 8);
        // A length running past the data is cut to its end. The loop condition puts at least 4
        // bytes after offset, so the subtraction below cannot wrap.
        const size_t end = std::min(offset + length, size);
        e.formatted.assign(reinterpret_cast<const char*>(data) + offset + 4, end - offset - 4);
        size_t p = end;
        // Reads strings up to a double NUL. A structure without strings is just two NULs and
        // yields one empty string; a last string cut off by the end of the data is kept as far as
        // it goes.
        for (;;) {
            if (p >= size) break;
            const size_t start = p;
            while (p < size && data[p]) ++p;
            e.strings.emplace_back(reinterpret_cast<const char*>(data) + start, p - start);
            if (p >= size) break;
            ++p;   // the NUL of this string
            if (p < size && data[p] == 0) {
                ++p;   // the second NUL ends the set
                break;
            }
        }
        record.entries.push_back(std::move(e));
        offset = p;
    }
}

bool read_smbios_table(smbios_info& record)
{
    record.entries.clear();
    dll_func get_table(u"KERNEL32.DLL", "GetSystemFirmwareTable");
    if (!get_table) return false;
    auto* call = get_table.as<win::get_system_firmware_table_fn>();
    // The first call, with no buffer, asks only for the size; the second fills a buffer of that
    // size.
    const uint32_t size = call(win::firmware_provider_rsmb, 0, nullptr, 0);
    std::vector<uint8_t> buffer(size);
    const uint32_t got = size ? call(win::firmware_provider_rsmb, 0, buffer.data(), size) : 0;
    // The smaller of the two sizes keeps the walk inside the buffer if the second call reports a
    // larger table. With size 0 the record simply has no entries, and the result is still true.
    parse_smbios_table(buffer.data(), std::min(got, size), record);
    return true;
}

// Takes each fact from the first structure long enough to hold it, so maker and serial may come
// from different baseboards. A field that is present but names no string still counts as found and
// ends the search with "".
void smbios_extract(smbios_info& record)
{
    record.board_manufacturer.clear();
    record.board_serial.clear();
    record.system_uuid.fill(0);
    bool maker = false, serial = false, uuid = false;
    for (const smbios_entry& e : record.entries) {
        if (e.type == 2 && !maker && reaches(e, 4)) {
            record.board_manufacturer = string_field(e, 4);
            maker = true;
        }
        if (e.type == 2 && !serial && reaches(e, 7)) {
            record.board_serial = string_field(e, 7);
            serial = true;
        }
        // The UUID fills structure offsets 8 to 23, which are formatted[4] to formatted[19], hence
        // at least 20 bytes.
        if (e.type == 1 && !uuid && e.formatted.size() >= 20) {
            std::memcpy(record.system_uuid.data(), e.formatted.data() + 4, 16);
            uuid = true;
        }
    }
}

std::string smbios_type_list(const std::vector<smbios_entry>& entries)
{
    std::string text;
    for (const smbios_entry& e : entries) {
        if (!text.empty()) text += '-';
        text += std::to_string(e.type);
    }
    return text;
}

std::string smbios_slot_list(const std::vector<smbios_entry>& entries)
{
    std::vector<std::string> names;
    for (const smbios_entry& e : entries)
        if (e.type == 8 || e.type == 9)
            if (std::string s = string_field(e, 4); !s.empty()) names.push_back(std::move(s));
    return joined_sorted(std::move(names));
}

std::string smbios_memory_list(const std::vector<smbios_entry>& entries)
{
    std::vector<std::string> devices;
    for (const smbios_entry& e : entries) {
        if (e.type != 17) continue;
        std::string s = string_field(e, 16) + ":" + string_field(e, 17) + ":" + string_field(e, 23) + ":" +
                        string_field(e, 24);
        // Three colons alone mean that no field named a string, as for an empty memory socket;
        // such a device is left out.
        if (s != ":::") devices.push_back(std::move(s));
    }
    return joined_sorted(std::move(devices));
}

void smbios_info_clear(smbios_info& record)
{
    record.entries.clear();
    record.board_manufacturer.clear();
    record.board_serial.clear();
}

}  // namespace cl
#endif
