// image_path.cpp: the service key's image path read from the machine's
// registry store and expanded the way the loader expands it.
#include "platform/host/image_path.h"

#include <cstring>

#include "platform/machine/registry.h"
#include "platform/machine/text.h"

namespace host {
namespace {
// Finds a driver's Windows path from its service name through the machine's registry.
// read_image_path fetches the value as written, expand_image_path makes it drive-absolute against
// a system root such as the one machine_system_root gives, and ensure_service_key creates a
// missing key. These reads and expansions hand their text back through out-parameters, so a caller
// checks the status before using it.
bool starts_with_nocase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && machine::names_equal(text.substr(0, prefix.size()), prefix);
}

bool drive_absolute(std::u16string_view p)
{
    // Three characters are the least, as in "C:\"; "C:x" lacks the separator and does not count.
    return p.size() >= 3 && p[1] == u':' && (p[2] == u'\\' || p[2] == u'/') &&
           ((p[0] >= u'A' && p[0] <= u'Z') || (p[0] >= u'a' && p[0] <= u'z'));
}

std::u16string below(std::u16string_view root, std::u16string_view rest)
{
    std::u16string out(root);
    if (!out.empty() && out.back() != u'\\')
        out += u'\\';
    // Leading backslashes go, so "C:\Windows" and "\a.sys" join as "C:\Windows\a.sys" with one
    // separator.
    while (!rest.empty() && rest.front() == u'\\')
        rest.remove_prefix(1);
    out += rest;
    return out;
}

// A REG_SZ or REG_EXPAND_SZ value's text without its NULs.
bool value_text(const machine::reg_value& v, std::u16string& out)
{
    if (v.type != machine::reg_sz && v.type != machine::reg_expand_sz)
        return false;
    // Whole UTF-16 units only: 7 bytes give 3 units and the odd byte is dropped.
    out.assign(v.data.size() / 2, u'\0');
    if (!out.empty())
        std::memcpy(out.data(), v.data.data(), out.size() * 2);
    // Only NULs at the end go; one inside the text stays.
    while (!out.empty() && out.back() == u'\0')
        out.pop_back();
    return true;
}
}  // namespace

std::u16string service_key_path(std::u16string_view service)
{
    return u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(service);
}

nt::status expand_image_path(std::u16string_view image_path, std::u16string_view system_root,
                             std::u16string& windows_path)
{
    std::u16string_view p = image_path;
    if (starts_with_nocase(p, u"\\??\\"))
        p.remove_prefix(4);
    if (drive_absolute(p)) {
        windows_path = std::u16string(p);
        return nt::status::success;
    }
    // With the root "C:\Windows", "\SystemRoot\System32\a.sys" loses 12 characters and becomes
    // "C:\Windows\System32\a.sys". The last branch refuses other rooted paths and any colon, so
    // "C:a.sys" is not taken for a relative name.
    if (starts_with_nocase(p, u"\\SystemRoot\\"))
        p.remove_prefix(12);
    else if (starts_with_nocase(p, u"%SystemRoot%\\"))
        p.remove_prefix(13);
    else if (p.empty() || p.front() == u'\\' || p.front() == u'/' || p.find(u':') != p.npos)
        return nt::status::object_path_syntax_bad;
    windows_path = below(system_root, p);
    return nt::status::success;
}

std::u16string machine_system_root()
{
    std::u16string root = u"C:\\Windows";
    auto reg = machine::registry();
    machine::key_id key;
    machine::reg_value v;
    std::u16string text;
    // The steps run in order and stop at the first failure; a value of another type or without a
    // drive also leaves the default.
    if (reg &&
        nt::success(reg->open_key(machine::no_key, u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion",
                                  key)) &&
        nt::success(reg->query_value(key, u"SystemRoot", v)) && value_text(v, text) && drive_absolute(text))
        root = text;
    return root;
}

nt::status read_image_path(std::u16string_view service, std::u16string& image_path)
{
    auto reg = machine::registry();
    if (!reg)
        return nt::status::registry_io_failed;
    machine::key_id key;
    nt::status st = reg->open_key(machine::no_key, service_key_path(service), key);
    if (!nt::success(st))
        return st;
    machine::reg_value v;
    st = reg->query_value(key, u"ImagePath", v);
    if (!nt::success(st))
        return st;
    return value_text(v, image_path) ? nt::status::success : nt::status::object_type_mismatch;
}

nt::status ensure_service_key(std::u16string_view service)
{
    auto reg = machine::registry();
    if (!reg)
        return nt::status::registry_io_failed;
    return reg->transact([&] {
        machine::key_id key;
        machine::disposition d;
        nt::status st = reg->create_key(machine::no_key, service_key_path(service), key, &d);
        // An existing key is left as it is, so its own Type and Start are not overwritten.
        if (!nt::success(st) || d == machine::disposition::opened)
            return st;
        st = reg->set_value(key, u"Type", machine::reg_dword, machine::reg_dword_bytes(1));
        if (nt::success(st))
            st = reg->set_value(key, u"Start", machine::reg_dword, machine::reg_dword_bytes(3));
        return st;
    });
}

std::u16string_view image_file_name(std::u16string_view windows_path)
{
    // "C:\Windows\" ends in a separator and gives an empty name. The result is a view into the
    // caller's text.
    size_t slash = windows_path.find_last_of(u"\\/");
    return slash == windows_path.npos ? windows_path : windows_path.substr(slash + 1);
}

}  // namespace host
