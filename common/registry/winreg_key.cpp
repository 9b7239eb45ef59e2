// winreg_key.cpp: the Win32 key wrapper of the programs.
#include "common/registry/winreg_key.h"

#if !KORVALUNE_KERNEL
#include <algorithm>
#include <atomic>
#include <cstring>

#include "common/text/convert.h"

namespace cl {
namespace {

// Wraps the Win32 registry calls so that a key object owns at most one open handle and callers get
// a bool, with the Win32 code left in the object's status. Opening and creating first close what
// the object held, and the destructor closes the rest; queries and writes work on the handle in
// between. Strings and lists of unknown length may take two reads, the first giving the size for
// the second. Trees are deleted from the leaves up, and the access functions read, merge and store
// an object's list.
constexpr int32_t error_file_not_found = 2;
constexpr int32_t error_invalid_function = 1;
constexpr int32_t error_more_data = 234;

win::hkey root_or_hklm(win::hkey root)
{
    return root ? root : win::hkey_local_machine;
}

void trim_nuls(std::u16string& s)
{
    while (!s.empty() && s.back() == u'\0') s.pop_back();
}

std::u16string units_of(const uint8_t* data, uint32_t bytes)
{
    std::u16string s(bytes / 2, u'\0');
    if (!s.empty()) std::memcpy(s.data(), data, s.size() * 2);
    return s;
}

}  // namespace

winreg_key::~winreg_key()
{
    reg_key_release(*this);
}

// The old key is closed before root is used, so root must not be the handle this same object
// holds. After a failure the object holds no key.
bool winreg_open(winreg_key& key, const char16_t* sub_key, win::hkey root, uint32_t access)
{
    winreg_close(key);
    win::hkey h = nullptr;
    key.status = win::reg_open_key_ex_w(root_or_hklm(root), sub_key, 0, access, &h);
    if (key.status == 0) key.hkey = h;
    return key.status == 0;
}

bool winreg_create(winreg_key& key, const char16_t* sub_key, win::hkey root, uint32_t options, uint32_t access)
{
    winreg_close(key);
    win::hkey h = nullptr;
    key.status = win::reg_create_key_ex_w(root_or_hklm(root), sub_key, 0, nullptr, options, access, nullptr, &h,
                                          nullptr);
    if (key.status == 0) key.hkey = h;
    return key.status == 0;
}

// Closing an object that holds nothing succeeds. The handle is forgotten even when the close
// fails, so the destructor does not try it again.
bool winreg_close(winreg_key& key)
{
    key.status = 0;
    if (key.hkey != no_hkey) {
        key.status = win::reg_close_key(key.hkey);
        key.hkey = no_hkey;
    }
    return key.status == 0;
}

void reg_key_release(winreg_key& key) noexcept
{
    winreg_close(key);
}

bool winreg_query_value(winreg_key& key, const char16_t* name, void* buffer, uint32_t size, uint32_t type)
{
    uint32_t got = size, got_type = 0;
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &got_type, static_cast<uint8_t*>(buffer), &got);
    if (key.status != 0) return false;
    // The call also succeeds for a value shorter than the buffer, hence the comparison: 4 bytes
    // read as 8 give 234. The data is already in the buffer by then, even when the result is
    // false.
    if (got != size) key.status = error_more_data;
    else if (got_type != type) key.status = error_invalid_function;
    return key.status == 0;
}

bool winreg_query_raw(winreg_key& key, const char16_t* name, void* buffer, uint32_t* size, uint32_t* type)
{
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, type, static_cast<uint8_t*>(buffer), size);
    return key.status == 0;
}

bool winreg_query_string(winreg_key& key, const char16_t* name, std::u16string& out)
{
    std::vector<uint8_t> data(256);
    uint32_t size = uint32_t(data.size()), type = 0;
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &type, data.data(), &size);
    // Status 234 passes because the type is already known and a larger read follows; testing the
    // type now refuses a long binary value without reading it whole.
    if ((key.status != 0 && key.status != error_more_data) || (type != win::reg_sz && type != win::reg_expand_sz))
        return false;
    if (key.status == error_more_data) {
        data.resize(size);
        key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &type, data.data(), &size);
        // Tested again, since another writer may replace the value between the two reads; if it
        // has grown, this read fails and there is no third.
        if (key.status != 0 || (type != win::reg_sz && type != win::reg_expand_sz)) return false;
    }
    out = units_of(data.data(), size);
    trim_nuls(out);
    return true;
}

bool winreg_query_narrow_string(winreg_key& key, const char16_t* name, std::string& out)
{
    std::u16string wide;
    if (!winreg_query_string(key, name, wide)) {
        out.clear();
        return false;
    }
    out = to_multibyte(cp_acp, wide);
    return true;
}

bool winreg_query_multi_sz(winreg_key& key, const char16_t* name, std::vector<std::u16string>& out)
{
    uint32_t size = 0, type = 0;
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &type, nullptr, &size);
    if ((key.status != 0 && key.status != error_more_data) || type != win::reg_multi_sz) return false;
    // Room for all the data, odd last byte included (asking for less fails
    // with error_more_data), and two NUL units behind its even part, which
    // end a value that lacks its terminator; an odd last byte is dropped.
    std::vector<uint8_t> data(size_t(size) + 4, 0);
    uint32_t got = size;
    key.status = win::reg_query_value_ex_w(key.hkey, name, nullptr, &type, data.data(), &got);
    if (key.status != 0) return false;
    got = std::min(got, size);
    // For 13 bytes the buffer is 17 long and is cleared from offset 12, which removes the odd byte
    // and leaves 5 zero bytes.
    std::memset(data.data() + (got & ~1u), 0, data.size() - (got & ~1u));
    std::vector<std::u16string> texts;
    const char16_t* p = reinterpret_cast<const char16_t*>(data.data());
    // Each string moves at past its NUL, so an empty one shows as a zero there and ends the loop.
    // For ab, NUL, c, NUL, NUL it goes 0, 3, 5.
    for (size_t at = 0; p[at];) {
        std::u16string s(p + at);
        at += s.size() + 1;
        texts.push_back(std::move(s));
    }
    out = std::move(texts);
    return true;
}

bool winreg_set_value(winreg_key& key, const char16_t* name, const void* data, uint32_t size, uint32_t type)
{
    key.status = win::reg_set_value_ex_w(key.hkey, name, 0, type, static_cast<const uint8_t*>(data), size);
    return key.status == 0;
}

// The texts one and two become 9 units, 18 bytes, with the closing NUL. An empty text would end
// the list for winreg_query_multi_sz: a, empty, b reads back as a alone.
bool winreg_set_multi_sz(winreg_key& key, const char16_t* name, const std::vector<std::u16string>& texts)
{
    std::u16string joined;
    for (const std::u16string& t : texts) {
        joined += t;
        joined += u'\0';
    }
    joined += u'\0';
    return winreg_set_value(key, name, joined.data(), uint32_t(joined.size() * 2), win::reg_multi_sz);
}

bool winreg_write_string(win::hkey root, const char16_t* sub_key, const char16_t* name, std::u16string_view text)
{
    winreg_key key;
    if (!winreg_create(key, sub_key, root, win::reg_option_non_volatile, win::key_all_access)) return false;
    // The view need not end in a NUL; the copy does, and size + 1 counts it, so a text of one
    // character is stored as 4 bytes.
    std::u16string data(text);
    winreg_set_value(key, name, data.c_str(), uint32_t((data.size() + 1) * 2), win::reg_sz);
    return true;
}

bool winreg_delete_value(winreg_key& key, const char16_t* name)
{
    key.status = win::reg_delete_value_w(key.hkey, name);
    return key.status == 0 || key.status == error_file_not_found;
}

bool winreg_delete_key(const char16_t* sub_key, win::hkey root)
{
    int32_t r = win::reg_delete_key_ex_w(root_or_hklm(root), sub_key, 0, 0);
    return r == 0 || r == error_file_not_found;
}

// Clears what lies below the key first, because Windows refuses to delete a key that has sub-keys.
// The results of the inner calls are not looked at: a sub-key that stays makes the final deletion
// fail, and that code goes into the parent's status.
bool winreg_delete_tree(winreg_key& parent, const char16_t* sub_key)
{
    win::hkey base = parent.hkey == no_hkey ? win::hkey_local_machine : parent.hkey;
    winreg_key key;
    if (winreg_open(key, sub_key, base, win::key_all_access)) {
        uint32_t count = 0, longest = 0;
        if (win::reg_query_info_key_w(key.hkey, nullptr, nullptr, nullptr, &count, &longest, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr) == 0) {
            // All names are gathered before anything is deleted, since a deletion shifts the
            // indexes of the remaining sub-keys.
            std::vector<std::u16string> names(count);
            bool listed = true;
            for (uint32_t i = count; i-- > 0;) {
                std::u16string name(longest + 1, u'\0');
                uint32_t length = longest + 1;
                if (win::reg_enum_key_ex_w(key.hkey, i, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != 0) {
                    listed = false;
                    break;
                }
                name.resize(length);
                names[i] = std::move(name);
            }
            if (listed)
                for (const std::u16string& name : names) winreg_delete_tree(key, name.c_str());
        }
    }
    int32_t r = win::reg_delete_key_ex_w(base, sub_key ? sub_key : u"", 0, 0);
    if (r == error_file_not_found || r == 0) {
        parent.status = 0;
        return true;
    }
    parent.status = r;
    return false;
}

bool winreg_delete_key_tree(const char16_t* sub_key, win::hkey root)
{
    winreg_key key;
    if (!winreg_open(key, sub_key, root, win::key_all_access)) return key.status == error_file_not_found;
    // The empty name makes winreg_delete_tree open this same key again, clear it and delete it
    // through the handle held here.
    return winreg_delete_tree(key, u"");
}

bool hklm_software_readable()
{
    // Only true is ever stored, so a failed try is repeated at the next call. Relaxed order is
    // enough because the flag guards no other data.
    static std::atomic<bool> readable{false};
    if (readable.load(std::memory_order_relaxed)) return true;
    winreg_key key;
    if (winreg_open(key, u"Software", win::hkey_local_machine, win::key_read))
        readable.store(true, std::memory_order_relaxed);
    return readable.load(std::memory_order_relaxed);
}

bool set_object_acl(win::handle object, win::se_object_type type, win::sid* trustee, uint32_t mask,
                    uint32_t mode, bool inherit, const acl_calls& calls)
{
    win::acl* current = nullptr;
    win::security_descriptor* sd = nullptr;
    // A null list means that the object is open to everyone; merging into it would give a list of
    // one entry and shut the others out, so that case is refused.
    if (calls.get(object, type, win::dacl_security_information, nullptr, nullptr, &current, nullptr, &sd) != 0 ||
        !current) {
        win::local_free(sd);
        return false;
    }
    win::explicit_access_w entry;
    entry.access_permissions = mask;
    entry.mode = win::access_mode(mode);
    entry.inheritance = inherit ? win::sub_containers_and_objects_inherit : win::no_inheritance;
    entry.trustee.form = win::trustee_form::is_sid;
    entry.trustee.type = win::trustee_type::unknown;
    entry.trustee.name = trustee;
    win::acl* merged = nullptr;
    bool stored = false;
    if (calls.merge(1, &entry, current, &merged) == 0)
        stored = calls.set(object, type, win::dacl_security_information, nullptr, nullptr, merged, nullptr) == 0;
    // The current list points into sd, so sd has to live until the merge is done; merged is an
    // allocation of its own.
    win::local_free(merged);
    win::local_free(sd);
    return stored;
}

bool grant_users_key_access(const char16_t* sub_key, win::hkey root, uint32_t access, uint32_t mode, bool inherit)
{
    win::sid* users = nullptr;
    if (!win::allocate_and_initialize_sid(&win::security_nt_authority, 2, win::security_builtin_domain_rid,
                                          win::domain_alias_rid_users, 0, 0, 0, 0, 0, 0, &users))
        return false;
    winreg_key key;
    // Storing the list needs WRITE_DAC, which key_all_access includes and key_read does not.
    const bool granted = winreg_open(key, sub_key, root, win::key_all_access) &&
                         set_object_acl(key.hkey, win::se_object_type::registry_key, users, access, mode, inherit);
    win::free_sid(users);
    return granted;
}

}  // namespace cl
#endif
