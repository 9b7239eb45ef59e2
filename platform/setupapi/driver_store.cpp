// driver_store.cpp: the driver store's packages: one folder each in the file
// repository with the package's files and "package.props", its typed
// properties (records of property number, type, size and value bytes);
// enumeration, property reads, removal, and the device classes' names.
#include "platform/setupapi/setupapi.h"

#include <algorithm>
#include <cstring>

#include "platform/setupapi/setupapi_internal.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/file.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/time.h"

namespace win {

namespace {

// driver_store_put_package writes this file and read_props reads it back, so both take the name
// from here.
constexpr char16_t props_file[] = u"package.props";
// Largest value, in bytes, that read_props accepts. One record above it makes the whole file count
// as malformed, so a package written with a longer value reads back with no properties.
constexpr uint32_t max_property = 1 << 20;

// Appends the number low byte first, whatever the host's byte order: 0x12345678 goes out as 78 56
// 34 12. get_u32 is its inverse.
void put_u32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out += char((v >> (8 * i)) & 0xFF);
}

// The caller must make sure that four bytes lie at `at`; nothing is checked here.
uint32_t get_u32(const std::string& in, size_t at)
{
    uint32_t v = 0;
    // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended where char is
    // signed, which would set the higher bits of the result.
    for (int i = 0; i < 4; ++i)
        v |= uint32_t(uint8_t(in[at + i])) << (8 * i);
    return v;
}

// Text values are UTF-16, low byte first, with a two-byte terminator that counts in the value's
// size: "ab" becomes 61 00 62 00 00 00. An empty text still gives two bytes.
std::string wide_bytes(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s) {
        out += char(c & 0xFF);
        out += char(c >> 8);
    }
    out += std::string(2, '\0');
    return out;
}

// A package's properties; empty when the file is missing or malformed.
std::vector<driver_package_property> read_props(std::u16string_view package)
{
    std::vector<driver_package_property> props;
    std::string bytes;
    uint32_t error = 0;
    // The name is checked before it becomes part of a path, so anything but a bare file name ends
    // here with an empty list.
    if (!bare_file_name(package) ||
        !read_whole(driver_store_repository() + std::u16string(package) + u"\\" + props_file, bytes, error))
        return props;
    size_t at = 0;
    // A record is a 12-byte header and then `size` bytes of value. Fewer than 12 bytes left over
    // at the end are ignored.
    while (at + 12 <= bytes.size()) {
        driver_package_property p;
        p.pid = get_u32(bytes, at);
        p.type = get_u32(bytes, at + 4);
        const uint32_t size = get_u32(bytes, at + 8);
        // A size that is too large or runs past the end of the file also drops the records already
        // read: callers get the full list or an empty one.
        if (size > max_property || at + 12 + size > bytes.size())
            return {};
        p.value = bytes.substr(at + 12, size);
        props.push_back(std::move(p));
        at += 12 + size;
    }
    return props;
}

// The search is finished and closed before the names are returned, so a caller may remove folders
// while it walks the list. A repository that can't be listed gives an empty list.
std::vector<std::u16string> package_names()
{
    std::vector<std::u16string> names;
    win32_find_data data;
    handle find = find_first_file_w((driver_store_repository() + u"*").c_str(), &data);
    if (find == invalid_find_handle)
        return names;
    do {
        const std::u16string name = data.file_name;
        if ((data.file_attributes & file_attribute_directory) && name != u"." && name != u"..")
            names.push_back(name);
    } while (find_next_file_w(find, &data));
    find_close(find);
    // Sorting makes enumeration, and the first match in driver_store_package_of, independent of
    // the order in which the file system lists the folders.
    std::sort(names.begin(), names.end());
    return names;
}

// Takes decimal digits only, with no sign or blanks. On failure `out` may hold a partial number:
// "12a" leaves 12.
bool parse_number(std::u16string_view s, uint32_t& out)
{
    // Nine digits reach at most 999999999, which fits in 32 bits, so the sum below can't overflow.
    if (s.empty() || s.size() > 9)
        return false;
    out = 0;
    for (char16_t c : s) {
        if (c < u'0' || c > u'9')
            return false;
        out = out * 10 + uint32_t(c - u'0');
    }
    return true;
}

// "a.b.c.d" into four 16-bit words, most significant first; missing parts are 0.
bool parse_version(std::u16string_view s, uint64_t& out)
{
    out = 0;
    int parts = 0;
    while (parts < 4) {
        const size_t dot = s.find(u'.');
        uint32_t n = 0;
        // Without a further dot, `dot` is npos and substr takes the whole rest as the last part.
        if (!parse_number(s.substr(0, dot), n) || n > 0xFFFF)
            return false;
        out = (out << 16) | n;
        ++parts;
        if (dot == std::u16string_view::npos)
            break;
        s = s.substr(dot + 1);
    }
    // "10.0.1" has filled three parts, 0xA00000001, and the shift by 16 makes it
    // 0x000A000000010000. At least one part was read, so the shift is 48 bits at most and stays
    // below the type's width.
    out <<= 16 * (4 - parts);
    return true;
}

// "mm/dd/yyyy" as the FILETIME of that day's midnight (UTC).
bool parse_date(std::u16string_view s, uint64_t& out)
{
    uint32_t m = 0, d = 0, y = 0;
    const size_t a = s.find(u'/'), b = a == std::u16string_view::npos ? a : s.find(u'/', a + 1);
    if (b == std::u16string_view::npos || !parse_number(s.substr(0, a), m) ||
        !parse_number(s.substr(a + 1, b - a - 1), d) || !parse_number(s.substr(b + 1), y) || m < 1 || m > 12 ||
        d < 1 || d > 31 || y < 1601 || y > 9999)
        return false;
    // Days since 1970-01-01 in the civil calendar, then from 1601-01-01.
    const int64_t yy = int64_t(y) - (m <= 2);
    // Years run from March here: January and February count to the year before, which puts a leap
    // day at the very end of its year. An era is 400 years, or 146097 days, and yoe is the year
    // within it.
    const int64_t era = yy / 400, yoe = yy - era * 400;
    const int64_t doy = (153 * (int64_t(m) + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    // For 01/01/1970, yy is 1969, era 4, yoe 369 and doy 306, and the sum comes to 0 days.
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    // 134774 days lie between the two epochs, and a day has 864000000000 units of 100 ns.
    // 01/01/1601 gives -134774 days and so 0; an earlier year would go negative and wrap in the
    // unsigned result, hence the lower limit above.
    out = uint64_t(days + 134774) * 864000000000ull;
    return true;
}

}  // namespace

// Builds the list that driver_store_put_package stores. The class GUID, driver date and driver
// version are left out when their text doesn't parse, while a missing Provider is stored as an
// empty text.
std::vector<driver_package_property> package_properties(const inf_file& inf, std::u16string_view published,
                                                        std::u16string_view orig_name, std::u16string_view store_dir)
{
    std::vector<driver_package_property> props;
    auto text = [&](uint32_t pid, std::u16string_view v) { props.push_back({pid, devprop_type_string, wide_bytes(v)}); };
    auto u32 = [&](uint32_t pid, uint32_t v) {
        std::string b;
        put_u32(b, v);
        props.push_back({pid, devprop_type_uint32, b});
    };
    // The low half goes first, so the eight bytes together are one little-endian number.
    auto u64 = [&](uint32_t pid, uint32_t type, uint64_t v) {
        std::string b;
        put_u32(b, uint32_t(v));
        put_u32(b, uint32_t(v >> 32));
        props.push_back({pid, type, b});
    };
    text(2, published);
    text(3, orig_name);
    // The two are joined as they stand, so store_dir must already end with a separator.
    text(4, std::u16string(store_dir) + std::u16string(orig_name));
    u32(8, 0x80000000);   // unsigned: this system signs nothing
    text(12, inf.value(u"Version", u"Provider"));
    com::guid g;
    if (com::guid_from_text(inf.value(u"Version", u"ClassGuid"), g)) {
        std::string b(sizeof g, '\0');
        std::memcpy(b.data(), &g, sizeof g);
        props.push_back({13, devprop_type_guid, b});
    }
    // The first field is the date and the second the version. Each is parsed on its own, so a bad
    // date doesn't lose the version.
    if (const inf_line* ver = inf.find_line(u"Version", u"DriverVer")) {
        uint64_t v = 0;
        if (!ver->fields.empty() && parse_date(ver->fields[0], v))
            u64(14, devprop_type_filetime, v);
        if (ver->fields.size() > 1 && parse_version(ver->fields[1], v))
            u64(15, devprop_type_uint64, v);
    }
    // This is the moment the list is built, not a date from the INF.
    filetime now;
    get_system_time_as_file_time(&now);
    u64(26, devprop_type_filetime, (uint64_t(now.high_date_time) << 32) | now.low_date_time);
    // The first field of each [Manufacturer] line names a section, and the first field of each
    // line there joins the list. Names without a section are skipped.
    std::string sections;
    if (const inf_section* manufacturer = inf.section(u"Manufacturer"))
        for (const inf_line& m : manufacturer->lines)
            if (!m.fields.empty())
                if (const inf_section* models = inf.section(m.fields[0]))
                    for (const inf_line& model : models->lines)
                        if (!model.fields.empty())
                            sections += wide_bytes(model.fields[0]);
    // Each entry brings its own terminator; two more zero bytes end the list.
    props.push_back({29, devprop_type_string_list, sections + std::string(2, '\0')});
    return props;
}

// Writes the records in the layout read_props expects, in the order given. A bad name sets the
// last error; otherwise the result is that of the file write.
bool driver_store_put_package(std::u16string_view package, const std::vector<driver_package_property>& props)
{
    if (!bare_file_name(package)) {
        set_last_error(error_invalid_name);
        return false;
    }
    const std::u16string dir = driver_store_repository() + std::u16string(package) + u"\\";
    // The folder has to exist before the file can be written into it.
    make_folders(dir);
    std::string bytes;
    for (const driver_package_property& p : props) {
        put_u32(bytes, p.pid);
        put_u32(bytes, p.type);
        put_u32(bytes, uint32_t(p.value.size()));
        bytes += p.value;
    }
    return write_whole(dir + props_file, bytes, false);
}

// Goes through the packages in name order, reading each one's properties from disk, and returns
// the first whose property 2 equals the name, ignoring ASCII case. An empty result means that no
// package has it.
std::u16string driver_store_package_of(std::u16string_view published_inf)
{
    // Both sides carry a terminator, so their sizes can be compared directly before the text is.
    const std::string wanted = wide_bytes(published_inf);
    for (const std::u16string& name : package_names())
        for (const driver_package_property& p : read_props(name))
            if (p.pid == 2 && p.value.size() == wanted.size() &&
                same_text_nocase(std::u16string(reinterpret_cast<const char16_t*>(p.value.data()), p.value.size() / 2),
                                 std::u16string(reinterpret_cast<const char16_t*>(wanted.data()), wanted.size() / 2)))
                return name;
    return {};
}

// Deletes the files directly inside the folder, then the folder itself. Subfolders are left alone,
// and since only an empty directory can be removed, a package that has one makes the call fail.
// Single failed deletions show up only through that last step.
bool remove_package_folder(std::u16string_view package)
{
    if (!bare_file_name(package))
        return false;
    const std::u16string dir = driver_store_repository() + std::u16string(package) + u"\\";
    win32_find_data data;
    handle find = find_first_file_w((dir + u"*").c_str(), &data);
    if (find != invalid_find_handle) {
        do {
            if (!(data.file_attributes & file_attribute_directory))
                delete_file_w((dir + data.file_name).c_str());
        } while (find_next_file_w(find, &data));
        find_close(find);
    }
    // The path goes in without its trailing backslash.
    return remove_directory_w(dir.substr(0, dir.size() - 1).c_str());
}

// Looks through the subkeys of one network class for a component whose InfPath is this INF,
// ignoring ASCII case. A class key that can't be opened counts as not used.
bool network_component_uses(std::u16string_view published_inf)
{
    hkey classes = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine,
                          u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E974-E325-11CE-BFC1-08002BE10318}", 0,
                          key_read, &classes) != 0)
        return false;
    bool used = false;
    char16_t name[256];
    for (uint32_t i = 0; !used; ++i) {
        // The call overwrites the length with that of the name it found, so the full room is set
        // again for each subkey.
        uint32_t len = 256;
        if (reg_enum_key_ex_w(classes, i, name, &len, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        hkey component = nullptr;
        if (reg_open_key_ex_w(classes, name, 0, key_read, &component) != 0)
            continue;
        char16_t value[256];
        // Two bytes are held back for the terminator written below: at most 510 bytes arrive, so
        // the zero lands at index 255 at the latest.
        uint32_t type = 0, size = sizeof value - 2;
        if (reg_query_value_ex_w(component, u"InfPath", nullptr, &type, reinterpret_cast<uint8_t*>(value), &size) == 0) {
            value[size / 2] = 0;
            used = same_text_nocase(value, published_inf);
        }
        reg_close_key(component);
    }
    reg_close_key(classes);
    return used;
}

// The names are listed before the first callback, but each package is read only when its turn
// comes, so one removed meanwhile is skipped. A callback that returns 0 ends the walk early, and
// the call still succeeds.
int32_t driver_store_enum_w(void*, uint32_t, driver_store_enum_callback callback, void* context)
{
    if (!callback) {
        set_last_error(error_invalid_parameter_setup);
        return 0;
    }
    for (const std::u16string& name : package_names()) {
        if (read_props(name).empty())
            continue;
        if (!callback(nullptr, name.c_str(), nullptr, context))
            break;
    }
    return 1;
}

// Can be called twice, first for the size and then for the value. The file is read anew each time,
// so the size may have changed in between.
int32_t driver_store_get_object_property_w(void*, uint32_t object_type, const char16_t* object_name,
                                           const devpropkey* key, uint32_t* type, uint8_t* buffer, uint32_t size,
                                           uint32_t* required, uint32_t)
{
    if (!key || !type || !object_name) {
        set_last_error(error_invalid_parameter_setup);
        return 0;
    }
    if (object_type != 2 || !(key->fmtid == driver_package_props)) {
        set_last_error(error_not_found);
        return 0;
    }
    for (const driver_package_property& p : read_props(object_name)) {
        if (p.pid != key->pid)
            continue;
        // Size and type are set before the room is checked, so a call that fails for lack of room
        // still tells the caller what to allocate.
        if (required)
            *required = uint32_t(p.value.size());
        *type = p.type;
        if (!buffer || size < p.value.size()) {
            set_last_error(error_insufficient_buffer);
            return 0;
        }
        std::memcpy(buffer, p.value.data(), p.value.size());
        return 1;
    }
    if (required)
        *required = 0;
    set_last_error(error_not_found);
    return 0;
}

// Accepts a context without using it and reports success.
int32_t driver_store_set_log_context(void*)
{
    return 1;
}

// Gives a device class's name, from the registry if it is there and otherwise from a short
// built-in table. Null arguments get the same answer as an unknown property.
uint32_t cm_get_class_property_w(const com::guid* class_guid, const devpropkey* key, uint32_t* type,
                                 uint8_t* buffer, uint32_t* size, uint32_t)
{
    if (!class_guid || !key || !type || !size || !(key->fmtid == device_class_props) || key->pid != 2)
        return cr_no_such_value;
    const std::u16string guid_text = com::guid_text(*class_guid);
    std::u16string name;
    hkey k = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, (u"SYSTEM\\CurrentControlSet\\Control\\Class\\" + guid_text).c_str(), 0,
                          key_read, &k) == 0) {
        char16_t value[256];
        uint32_t t = 0, s = sizeof value - 2;
        if (reg_query_value_ex_w(k, u"Class", nullptr, &t, reinterpret_cast<uint8_t*>(value), &s) == 0 && t == reg_sz)
            name.assign(value, s / 2);
        reg_close_key(k);
        // A stored string's size normally includes its terminator, which must not count as part of
        // the name.
        while (!name.empty() && name.back() == 0)
            name.pop_back();
    }
    // The comparison is exact, so the table's GUIDs must be spelled just as com::guid_text writes
    // them, braces and letter case included.
    if (name.empty()) {
        static const struct {
            const char16_t* guid;
            const char16_t* name;
        } known[] = {{u"{4D36E972-E325-11CE-BFC1-08002BE10318}", u"Net"},
                     {u"{4D36E973-E325-11CE-BFC1-08002BE10318}", u"NetClient"},
                     {u"{4D36E974-E325-11CE-BFC1-08002BE10318}", u"NetService"},
                     {u"{4D36E975-E325-11CE-BFC1-08002BE10318}", u"NetTrans"}};
        for (const auto& k2 : known)
            if (guid_text == k2.guid)
                name = k2.name;
    }
    if (name.empty())
        return cr_no_such_value;
    // Sizes are in bytes and include the terminator: "Net" needs 8.
    const uint32_t need = uint32_t((name.size() + 1) * 2);
    *type = devprop_type_string;
    if (!buffer || *size < need) {
        *size = need;
        return cr_buffer_small;
    }
    std::memcpy(buffer, name.c_str(), need);
    *size = need;
    return cr_success;
}

}  // namespace win
