// system_registry.cpp: reads below "\Registry\Machine" of the machine store.
#include "common/sysinfo/system_registry.h"

#include "common/text/number_scan.h"
#include "platform/machine/registry.h"

namespace cl {
namespace {
// Reads typed values from the machine's registry store. Every access opens its key here, below the
// machine hive; query adds the value lookup, and the two readers check the type before they decode
// the little-endian bytes. A failed read leaves the caller's output as it was, which
// system_version_numbers uses by setting its results to 0 first.
bool open_machine_key(std::u16string_view key, std::shared_ptr<machine::registry_store>& store, machine::key_id& id)
{
    store = machine::registry();
    if (!store)
        return false;
    std::u16string path(machine::machine_hive);
    path += u'\\';
    path += key;
    return nt::success(store->open_key(machine::no_key, path, id));
}

bool query(std::u16string_view key, std::u16string_view name, machine::reg_value& v)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id = 0;
    return open_machine_key(key, store, id) && nt::success(store->query_value(id, name, v));
}
}  // namespace

bool read_machine_string(std::u16string_view key, std::u16string_view name, std::u16string& out)
{
    machine::reg_value v;
    if (!query(key, name, v))
        return false;
    if (v.type != machine::reg_sz && v.type != machine::reg_expand_sz && v.type != machine::reg_multi_sz)
        return false;
    // An odd last byte is dropped: 5 bytes give 2 characters.
    out.assign(v.data.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = char16_t(v.data[2 * i] | v.data[2 * i + 1] << 8);
    // Only NULs at the end go; those between the strings of a multi-string value stay.
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return true;
}

bool read_machine_dword(std::u16string_view key, std::u16string_view name, uint32_t& out)
{
    machine::reg_value v;
    if (!query(key, name, v) || v.type != machine::reg_dword || v.data.size() != 4)
        return false;
    out = uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24;
    return true;
}

bool machine_key_exists(std::u16string_view key)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id = 0;
    return open_machine_key(key, store, id);
}

void system_version_numbers(uint32_t& major, uint32_t& minor, uint32_t& build)
{
    major = minor = build = 0;
    // Both numbers must be present; if either is missing, both are taken from the text instead,
    // even when major was already read.
    if (!read_machine_dword(current_version_key, u"CurrentMajorVersionNumber", major) ||
        !read_machine_dword(current_version_key, u"CurrentMinorVersionNumber", minor)) {
        std::u16string text;   // "6.3"
        read_machine_string(current_version_key, u"CurrentVersion", text);
        size_t dot = text.find(u'.');
        // For "6.3" the dot is at 1, so major is read from "6" and minor from "3". Without a dot
        // the whole text is the major number and minor is 0.
        major = wsv_to_uint(std::u16string_view(text).substr(0, dot), false);
        minor = dot == std::u16string::npos ? 0 : wsv_to_uint(std::u16string_view(text).substr(dot + 1), false);
    }
    std::u16string b;
    if (read_machine_string(current_version_key, u"CurrentBuildNumber", b))
        build = wsv_to_uint(b, false);
}

}  // namespace cl
