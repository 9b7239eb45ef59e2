// reg_key.cpp: the key wrapper over the native registry calls; the driver
// cuts string values at 256 bytes, the programs read them whole.
#include "common/registry/reg_key.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <vector>

#include "common/address/address_parse.h"
#include "common/address/address_text.h"
#include "common/registry/nt_system.h"
#include "common/text/convert.h"
#include "platform/machine/text.h"
#include "platform/nt/registry.h"

namespace cl {
namespace {

// How much of a string value the driver keeps.
constexpr uint32_t kernel_string_cut = 256;

using counted = nt::owned_unicode_string;

// A null name becomes an empty one, which for a value means the key's default value.
std::u16string_view name_of(const char16_t* p)
{
    return p ? std::u16string_view(p) : std::u16string_view();
}

bool starts_registry(std::u16string_view path)
{
    // The closing backslash is part of the prefix, so a name that merely begins with Registry
    // doesn't count as absolute.
    constexpr std::u16string_view prefix = u"\\Registry\\";
    if (path.size() < prefix.size()) return false;
    if constexpr (kernel_build) return path.substr(0, prefix.size()) == prefix;
    return machine::names_equal(path.substr(0, prefix.size()), prefix);
}

std::u16string full_path(std::u16string_view path, nt::handle parent)
{
    if (parent || starts_registry(path)) return std::u16string(path);
    return u"\\Registry\\Machine\\" + std::u16string(path);
}

bool done(reg_key& key, nt::status st)
{
    key.status = nt::value(st);
    return nt::success(st);
}

// Makes only the last part of the path; a missing key above it gives object_name_not_found, which
// reg_key_create relies on. Any handle in the key must be closed beforehand, since success
// overwrites it.
bool create_one(reg_key& key, std::u16string_view path, nt::handle parent, uint32_t options, uint32_t access)
{
    counted name(path);
    nt::object_attributes oa{parent, name.get(), nt::obj_case_insensitive | nt::obj_kernel_handle};
    nt::handle h = nullptr;
    nt::status st = nt::create_key(&h, access, oa, 0, nullptr, options, nullptr);
    if (nt::success(st)) key.handle = h;
    return done(key, st);
}

// The value's partial record, read whole: the size first, then the data.
// `cut` keeps at most that many bytes of the data.
nt::status read_value(reg_key& key, std::u16string_view name, uint32_t& type, std::vector<uint8_t>& data,
                      uint32_t cut)
{
    counted n(name);
    uint32_t need = 0;
    // Called without a buffer just to learn the size, so the two buffer statuses are the expected
    // answers and only other failures end the read.
    nt::status st = nt::query_value_key(key.handle, n.get(), nt::key_value_information_class::partial, nullptr, 0,
                                        &need);
    if (st != nt::status::buffer_too_small && st != nt::status::buffer_overflow && !nt::success(st)) return st;
    // The value can grow between the size query and the read. A failed read updates need, and the
    // second attempt uses it; if that is too small as well, its status goes to the caller.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Never smaller than the fixed header, so the copy of the header stays in bounds and the
        // subtraction below can't wrap.
        std::vector<uint8_t> record(std::max<uint32_t>(need, nt::key_value_partial_header));
        st = nt::query_value_key(key.handle, n.get(), nt::key_value_information_class::partial, record.data(),
                                 uint32_t(record.size()), &need);
        if (st == nt::status::buffer_overflow || st == nt::status::buffer_too_small) continue;   // it grew
        if (!nt::success(st)) return st;
        nt::key_value_partial_information head;
        std::memcpy(&head, record.data(), nt::key_value_partial_header);
        type = head.type;
        // The smallest of the stored length, the cut and the room in the record: 600 stored bytes
        // with a cut of 256 leave 256, or 128 UTF-16 units.
        uint32_t length = std::min<uint32_t>({head.data_length, cut, uint32_t(record.size()) - nt::key_value_partial_header});
        data.assign(record.begin() + nt::key_value_partial_header, record.begin() + nt::key_value_partial_header + length);
        return st;
    }
    return st;
}

bool query_string(reg_key& key, std::u16string_view name, std::u16string& out, uint32_t cut)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    nt::status st = read_value(key, name, type, data, cut);
    if (!done(key, st)) return false;
    // A value of another type returns false although key.status still shows the successful read.
    if (type != reg_sz && type != reg_expand_sz) return false;
    // An odd last byte is dropped: 7 bytes give 3 units. Trailing NULs stay in; callers that don't
    // want them trim.
    out.assign(data.size() / 2, u'\0');
    if (!out.empty()) std::memcpy(out.data(), data.data(), out.size() * 2);
    return true;
}

// Stored strings usually count their terminator. Only NULs at the end go; one in the middle stays.
void trim_nuls(std::u16string& s)
{
    while (!s.empty() && s.back() == u'\0') s.pop_back();
}

// The text of a REG_SZ address value, in a buffer of `room` bytes.
bool query_address_text(reg_key& key, const char16_t* name, size_t room, std::u16string& text)
{
    uint32_t type = 0;
    std::vector<uint8_t> data;
    // Stricter than query_string: an expandable string is not accepted as an address.
    if (!done(key, read_value(key, name_of(name), type, data, UINT32_MAX)) || type != reg_sz) return false;
    text.assign(data.size() / 2, u'\0');
    if (!text.empty()) std::memcpy(text.data(), data.data(), text.size() * 2);
    trim_nuls(text);
    return (text.size() + 1) * 2 <= room;   // the text and its NUL fit, or no address
}

}  // namespace

reg_key::~reg_key()
{
    reg_key_close(*this);
}

bool reg_key_open(reg_key& key, const char16_t* path, nt::handle parent, uint32_t access)
{
    // Drops the old key first, so a failed open leaves no handle behind rather than the earlier
    // key.
    reg_key_close(key);
    counted name(full_path(name_of(path), parent));
    nt::object_attributes oa{parent, name.get(), nt::obj_case_insensitive | nt::obj_kernel_handle};
    nt::handle h = nullptr;
    nt::status st = nt::open_key(&h, access, oa);
    if (nt::success(st)) key.handle = h;
    return done(key, st);
}

bool reg_key_open_wstring(reg_key& key, const std::u16string& path, nt::handle parent, uint32_t access)
{
    return reg_key_open(key, path.c_str(), parent, access);
}

// Tries the full path first, which suffices when the parent key exists. If keys are missing it
// climbs to the nearest one it can create or open, then goes down one part at a time. For
// \Registry\Machine\Software\A\B without A, the climb makes A and the descent makes B. Keys made
// on the way remain if a later step fails.
bool reg_key_create(reg_key& key, const char16_t* path, nt::handle parent, uint32_t options, uint32_t access)
{
    reg_key_close(key);
    std::u16string full = full_path(name_of(path), parent);
    if (create_one(key, full, parent, options, access)) return true;
    if (key.status != nt::value(nt::status::object_name_not_found)) return false;
    // A key above is missing: walk up to the first one that can be made ...
    size_t made = full.size();
    for (;;) {
        // Searching from made - 1 steps over the separator found last time, so each round drops
        // one part.
        made = full.rfind(u'\\', made - 1);
        // No separator, or only the leading one, means there is nothing left to try above.
        if (made == std::u16string::npos || made == 0) {
            key.status = nt::value(nt::status::object_name_not_found);
            return false;
        }
        if (create_one(key, std::u16string_view(full).substr(0, made), parent, options, access)) break;
        // Only a missing key justifies climbing further; another error, such as denied access,
        // would not be cured by it.
        if (key.status != nt::value(nt::status::object_name_not_found)) return false;
    }
    // ... then down again to the full path.
    while (made < full.size()) {
        // create_one overwrites the handle, so the key above has to be closed here or its handle
        // would leak.
        reg_key_close(key);
        made = full.find(u'\\', made + 1);
        if (made == std::u16string::npos) made = full.size();
        if (!create_one(key, std::u16string_view(full).substr(0, made), parent, options, access)) return false;
    }
    return true;
}

bool reg_key_close(reg_key& key)
{
    // Closing a key that isn't open succeeds, so the destructor and the open and create calls need
    // no check of their own.
    if (key.handle == no_key_handle) {
        key.status = 0;
        return true;
    }
    nt::status st = nt::close(key.handle);
    // Cleared even when the close fails, so the same handle is never closed twice.
    key.handle = no_key_handle;
    return done(key, st);
}

bool reg_key_flush(reg_key& key)
{
    return done(key, nt::flush_key(key.handle));
}

// Copies as much as fits and then judges the result, so the buffer may be changed even when the
// answer is false. With size 4, a 2-byte value is copied and reported as buffer_too_small; an
// 8-byte value is cut to 4 and passes if the type matches.
bool reg_key_query(reg_key& key, const char16_t* name, void* buffer, uint32_t size, uint32_t type)
{
    uint32_t got_type = 0;
    std::vector<uint8_t> data;
    if (!done(key, read_value(key, name_of(name), got_type, data, UINT32_MAX))) return false;
    // An empty value has no data to copy from (and the caller may pass no buffer).
    if (const size_t n = std::min<size_t>(size, data.size())) std::memcpy(buffer, data.data(), n);
    if (data.size() < size) return done(key, nt::status::buffer_too_small);
    if (got_type != type) return done(key, nt::status::unsuccessful);
    return true;
}

bool reg_key_query_string_raw(reg_key& key, const char16_t* name, std::u16string& out)
{
    // In the kernel build the cut comes before any trimming, so at most 128 units, terminator
    // included, are seen.
    return query_string(key, name_of(name), out, kernel_build ? kernel_string_cut : UINT32_MAX);
}

bool reg_key_query_wstring(reg_key& key, std::u16string_view name, std::u16string& out)
{
    return query_string(key, name, out, kernel_build ? kernel_string_cut : UINT32_MAX);
}

std::u16string reg_key::read_string(const char16_t* name, std::u16string_view def)
{
    std::u16string out;
    // The default covers each kind of failure, a wrong type included, but a stored empty string is
    // returned as empty.
    return reg_key_query_string(*this, name, out) ? out : std::u16string(def);
}

bool reg_key_query_string(reg_key& key, const char16_t* name, std::u16string& out)
{
    if (!reg_key_query_string_raw(key, name, out)) return false;
    trim_nuls(out);
    return true;
}

// Unlike reg_key_query_string, reads the whole value in the kernel build too.
bool reg_key_query_string_full(reg_key& key, const char16_t* name, std::u16string& out)
{
    if (!query_string(key, name_of(name), out, UINT32_MAX)) return false;
    trim_nuls(out);
    return true;
}

// This overload neither cuts nor trims, so the terminator stored with the value is part of the
// result.
bool reg_key_query(reg_key& key, const char16_t* name, std::u16string& out)
{
    return query_string(key, name_of(name), out, UINT32_MAX);
}

bool reg_key_query_ip_adr(reg_key& key, const char16_t* name, ip_adr& out)
{
    std::u16string text;
    // 48 bytes leave room for 23 characters and a NUL; a longer text fails before it is parsed.
    if (!query_address_text(key, name, 48, text)) return false;
    const char16_t* cursor = text.c_str();
    return parse_ipv4_w(cursor, out);
}

bool reg_key_query_ipv6_adr(reg_key& key, const char16_t* name, ipv6_adr& out)
{
    std::u16string text;
    // Twice the IPv4 room: 47 characters and a NUL.
    if (!query_address_text(key, name, 96, text)) return false;
    const char16_t* cursor = text.c_str();
    return parse_ipv6_bracketed_w(cursor, out);
}

// The size is in bytes and the data is stored as it stands, so the string setters below count the
// terminator themselves.
bool reg_key_set(reg_key& key, const char16_t* name, const void* data, uint32_t size, uint32_t type)
{
    counted n(name_of(name));
    return done(key, nt::set_value_key(key.handle, n.get(), 0, type, data, size));
}

bool reg_key_set_string(reg_key& key, const char16_t* name, std::string_view text)
{
    std::u16string wide = to_wide_n(cp_acp, text.data(), uint32_t(text.size()));
    // The size includes the NUL: three characters are stored as (3 + 1) * 2 = 8 bytes.
    return reg_key_set(key, name, wide.c_str(), uint32_t((wide.size() + 1) * 2), reg_sz);
}

bool reg_key_set_ip_adr(reg_key& key, const char16_t* name, const ip_adr& a)
{
    std::u16string text = ipv4_to_wstring(a);
    return reg_key_set(key, name, text.c_str(), uint32_t((text.size() + 1) * 2), reg_sz);
}

bool reg_key_set_ipv6_adr(reg_key& key, const char16_t* name, const ipv6_adr& a)
{
    std::u16string text = ipv6_to_wstring(a);
    return reg_key_set(key, name, text.c_str(), uint32_t((text.size() + 1) * 2), reg_sz);
}

bool reg_key_delete_value(reg_key& key, const char16_t* name)
{
    counted n(name_of(name));
    return done(key, nt::delete_value_key(key.handle, n.get()));
}

#if KORVALUNE_KERNEL
bool win32k_loaded()
{
    // Only a positive answer is kept, so the module list is searched again on each call until
    // win32k.sys turns up. Relaxed order is enough because the flag guards no other data, and two
    // threads searching at once would both store true.
    static std::atomic<bool> loaded{false};
    if (loaded.load(std::memory_order_relaxed)) return true;
    if (find_system_module("win32k.sys")) loaded.store(true, std::memory_order_relaxed);
    return loaded.load(std::memory_order_relaxed);
}
#endif

}  // namespace cl
