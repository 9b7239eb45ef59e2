// registry.cpp: Win32 key handles over the registry store: a key handle
// holds the store's key id and the access it was opened with.
#include "platform/win32/registry/registry.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>

#include "platform/machine/registry.h"
#include "platform/nt/registry.h"
#include "platform/win32/file/error_map.h"

namespace win {
namespace {

// Carries out the Win32 registry calls on the machine's store. Each call first turns its key into
// a store and key id through reg_key_of, then runs one store operation and translates the status
// into a Win32 error. Predefined keys are recognised by handle value and looked up by path on
// every call; other keys are objects in the handle table that remember the access granted at
// opening, against which later calls are checked. Names and data reach the caller's buffers
// through put_name and put_data, which also report the sizes.
class key_object final : public kernel_object {
public:
    // Shared ownership keeps the store alive for as long as a handle to one of its keys is open.
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id = machine::no_key;
    // Fixed when the key is opened; reg_key_of tests it on each later use.
    uint32_t access = 0;
};

lstatus result(nt::status st)
{
    return lstatus(error_from_status(st));
}

// Compares handle values only and never consults the handle table. For any other key it returns
// false and leaves path as it was.
bool predefined_path(hkey key, std::u16string& path)
{
    if (key == hkey_local_machine) path = machine::machine_hive;
    else if (key == hkey_users) path = machine::users_hive;
    else if (key == hkey_current_user) path = machine::current_user_path();
    else if (key == hkey_classes_root) path = machine::classes_root;
    else return false;
    return true;
}

}  // namespace

lstatus reg_key_of(hkey key, uint32_t needed, std::shared_ptr<machine::registry_store>& store, machine::key_id& id)
{
    std::u16string path;
    if (predefined_path(key, path)) {
        store = machine::registry();
        if (!store) return lstatus(error_registry_io_failed);
        // The current user's key is made if it is missing, whereas the other predefined keys must
        // already exist. Neither route tests needed, since a predefined key has no recorded
        // access.
        if (key == hkey_current_user) return result(store->create_key(machine::no_key, path, id));
        return result(store->open_key(machine::no_key, path, id));
    }
    // The handle table also holds other kinds of object; the cast gives null for those, and they
    // are reported as invalid handles.
    auto k = std::dynamic_pointer_cast<key_object>(reference_handle(key));
    if (!k) return lstatus(error_invalid_handle);
    // All needed bits must be present: a handle with access 0x20019 fails a call that needs
    // key_set_value (0x2), since the two share no bit. A needed value of 0 passes for every open
    // key.
    if ((k->access & needed) != needed) return lstatus(error_access_denied);
    store = k->store;
    id = k->id;
    return 0;
}

namespace {

lstatus resolve(hkey key, uint32_t needed, std::shared_ptr<machine::registry_store>& store, machine::key_id& id)
{
    return reg_key_of(key, needed, store, id);
}

// A string view must not be built from a null pointer, so null becomes the empty name.
std::u16string_view name_of(const char16_t* p)
{
    return p ? std::u16string_view(p) : std::u16string_view();
}

lstatus open_or_create(hkey key, const char16_t* sub_key, uint32_t desired, bool create, hkey* out,
                       uint32_t* disposition)
{
    if (!out) return lstatus(error_invalid_parameter);
    *out = nullptr;
    // Made before the lookup so that the store and id can be written straight into it; on an early
    // return it simply goes away.
    auto k = std::make_shared<key_object>();
    machine::key_id parent;
    // Creating needs key_create_sub_key on the parent handle, while opening asks nothing of it.
    lstatus r = resolve(key, create ? key_create_sub_key : 0, k->store, parent);
    if (r) return r;
    std::u16string_view path = name_of(sub_key);
    // Sub-key paths are relative to the parent key, so a leading backslash is refused.
    if (!path.empty() && path[0] == u'\\') return lstatus(error_badkey);
    machine::disposition made = machine::disposition::opened;
    nt::status st = create ? k->store->create_key(parent, path, k->id, &made, true)
                           : k->store->open_key(parent, path, k->id);
    if (!nt::success(st)) return result(st);
    // The requested rights are mapped once here, so later checks can compare plain bits.
    k->access = nt::map_key_access(desired);
    if (disposition)
        *disposition = made == machine::disposition::created ? reg_created_new_key : reg_opened_existing_key;
    *out = insert_handle(k);
    return *out ? 0 : lstatus(error_not_enough_memory);
}

// Copies a name into a caller's buffer of *length units (NUL included);
// error_more_data when it does not fit.
lstatus put_name(const std::u16string& name, char16_t* buffer, uint32_t* length)
{
    if (!length) return lstatus(error_invalid_parameter);
    // The buffer must also hold the NUL, hence <= rather than <. A name of 5 units needs *length
    // of at least 6; with 5 the call fails and reports 5, to which the caller must add one before
    // trying again.
    if (!buffer || *length <= name.size()) {
        *length = uint32_t(name.size());
        return lstatus(error_more_data);
    }
    // The size is in bytes, two for each char16_t unit.
    std::memcpy(buffer, name.data(), name.size() * 2);
    buffer[name.size()] = 0;
    *length = uint32_t(name.size());
    return 0;
}

// The type and the full size are reported even when the data does not fit, so a caller can ask
// first and allocate afterwards.
lstatus put_data(const machine::reg_value& v, uint32_t* type, uint8_t* data, uint32_t* data_size)
{
    if (type) *type = v.type;
    // Without a size pointer only the type can be asked for; a data buffer of unknown size is
    // refused.
    if (!data_size) return data ? lstatus(error_invalid_parameter) : 0;
    // The caller's capacity has to be saved before the same variable is overwritten with the
    // value's size.
    uint32_t room = *data_size;
    *data_size = uint32_t(v.data.size());
    if (!data) return 0;
    if (room < v.data.size()) return lstatus(error_more_data);
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    return 0;
}

}  // namespace

lstatus reg_open_key_ex_w(hkey key, const char16_t* sub_key, uint32_t, uint32_t desired, hkey* result)
{
    return open_or_create(key, sub_key, desired, false, result, nullptr);
}

// The reserved value, class name, options and security attributes are accepted but have no effect.
lstatus reg_create_key_ex_w(hkey key, const char16_t* sub_key, uint32_t, const char16_t*, uint32_t,
                            uint32_t desired, const security_attributes*, hkey* result, uint32_t* disposition)
{
    return open_or_create(key, sub_key, desired, true, result, disposition);
}

lstatus reg_close_key(hkey key)
{
    std::u16string path;
    // Predefined keys have no entry in the handle table, so closing one succeeds and does nothing.
    if (predefined_path(key, path)) return 0;
    // The type is checked first so that this call cannot close a handle to some other kind of
    // object.
    if (!std::dynamic_pointer_cast<key_object>(reference_handle(key))) return lstatus(error_invalid_handle);
    close_handle(key);
    return 0;
}

lstatus reg_query_value_ex_w(hkey key, const char16_t* value_name, uint32_t* reserved, uint32_t* type,
                             uint8_t* data, uint32_t* data_size)
{
    if (reserved) return lstatus(error_invalid_parameter);
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_query_value, store, id)) return r;
    machine::reg_value v;
    nt::status st = store->query_value(id, name_of(value_name), v);
    if (!nt::success(st)) return result(st);
    return put_data(v, type, data, data_size);
}

bool reg_query_text(hkey key, const char16_t* name, std::u16string& out, bool expand_too, uint32_t max_chars)
{
    std::u16string buffer(size_t(max_chars) + 1, u'\0');
    uint32_t type = 0, size = max_chars * 2;
    // Any failure, including a value too large for the buffer, returns before out is touched.
    if (reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()), &size) != 0 ||
        !(type == reg_sz || (expand_too && type == reg_expand_sz)))
        return false;
    // The size comes back in bytes. A stored "ab" with its NUL has 6 bytes, giving 3 units, and
    // the loop below trims them to 2.
    buffer.resize(size / 2);
    while (!buffer.empty() && buffer.back() == 0) buffer.pop_back();
    out = std::move(buffer);
    return true;
}

namespace {
// Not owned: an installed object must outlive its use here, and passing null to
// set_registry_faults removes it.
std::atomic<registry_faults*> fault_hook{nullptr};
}  // namespace

void set_registry_faults(registry_faults* faults)
{
    // Release pairs with the acquire load in reg_set_value_ex_w, so a writing thread that sees the
    // pointer also sees the finished object behind it.
    fault_hook.store(faults, std::memory_order_release);
}

lstatus reg_set_value_ex_w(hkey key, const char16_t* value_name, uint32_t, uint32_t type, const uint8_t* data,
                           uint32_t data_size)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_set_value, store, id)) return r;
    if (!data && data_size) return lstatus(error_invalid_parameter);
    // Asked after the handle, access and arguments have passed, so the hook sees only writes that
    // would otherwise go to the store.
    if (registry_faults* f = fault_hook.load(std::memory_order_acquire))
        if (lstatus r = f->on_set_value(name_of(value_name))) return r;
    return result(store->set_value(id, name_of(value_name), type,
                                   std::span<const uint8_t>(data, data ? data_size : 0)));
}

lstatus reg_delete_value_w(hkey key, const char16_t* value_name)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_set_value, store, id)) return r;
    return result(store->delete_value(id, name_of(value_name)));
}

lstatus reg_delete_key_ex_w(hkey key, const char16_t* sub_key, uint32_t, uint32_t)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id parent, id;
    if (lstatus r = resolve(key, 0, store, parent)) return r;
    // An empty sub-key names the open key itself.
    nt::status st = name_of(sub_key).empty() ? nt::status::success : store->open_key(parent, name_of(sub_key), id);
    // With an empty sub-key nothing was opened and id is still unset, so the parent's id is the
    // one to delete.
    if (name_of(sub_key).empty()) id = parent;
    if (nt::success(st)) st = store->delete_key(id);
    // cannot_delete is given its Win32 number here instead of going through the general status
    // mapping.
    return st == nt::status::cannot_delete ? lstatus(error_access_denied) : result(st);
}

lstatus reg_delete_key_w(hkey key, const char16_t* sub_key)
{
    return reg_delete_key_ex_w(key, sub_key, 0, 0);
}

lstatus reg_enum_key_ex_w(hkey key, uint32_t index, char16_t* name, uint32_t* name_length, uint32_t*,
                          char16_t* class_name, uint32_t* class_length, filetime* last_write_time)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_enumerate_sub_keys, store, id)) return r;
    std::u16string n;
    int64_t last_write = 0;
    nt::status st = store->enum_key(id, index, n, &last_write);
    if (!nt::success(st)) return result(st);
    // The name goes first; if it does not fit, the call ends before the class and time outputs are
    // written.
    if (lstatus r = put_name(n, name, name_length)) return r;
    // The class is always reported as empty. The NUL is written only if the caller's buffer has
    // room for at least one unit.
    if (class_length) {
        if (class_name && *class_length) class_name[0] = 0;
        *class_length = 0;
    }
    if (last_write_time) *last_write_time = make_file_time(last_write);
    return 0;
}

lstatus reg_enum_value_w(hkey key, uint32_t index, char16_t* value_name, uint32_t* value_name_length, uint32_t*,
                         uint32_t* type, uint8_t* data, uint32_t* data_size)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_query_value, store, id)) return r;
    machine::reg_value v;
    nt::status st = store->enum_value(id, index, v);
    if (!nt::success(st)) return result(st);
    // Success here already replaces the name length with the name's own. If the data then does not
    // fit, a retry must restore the capacity first: 6 has become 5 for a 5-unit name, and 5 would
    // be refused.
    if (lstatus r = put_name(v.name, value_name, value_name_length)) return r;
    return put_data(v, type, data, data_size);
}

lstatus reg_query_info_key_w(hkey key, char16_t* class_name, uint32_t* class_length, uint32_t*,
                             uint32_t* sub_keys, uint32_t* max_sub_key_length, uint32_t* max_class_length,
                             uint32_t* values, uint32_t* max_value_name_length, uint32_t* max_value_length,
                             uint32_t* security_descriptor_size, filetime* last_write_time)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, key_query_value, store, id)) return r;
    machine::reg_key_info info;
    nt::status st = store->query_key_info(id, info);
    if (!nt::success(st)) return result(st);
    if (class_length) {
        if (class_name && *class_length) class_name[0] = 0;
        *class_length = 0;
    }
    if (sub_keys) *sub_keys = info.subkeys;
    if (max_sub_key_length) *max_sub_key_length = info.max_subkey_name;
    // No class names are kept, so the longest is 0, in line with the empty class above.
    if (max_class_length) *max_class_length = 0;
    if (values) *values = info.values;
    if (max_value_name_length) *max_value_name_length = info.max_value_name;
    if (max_value_length) *max_value_length = info.max_value_data;
    if (security_descriptor_size) *security_descriptor_size = 0;
    if (last_write_time) *last_write_time = make_file_time(info.last_write_time);
    return 0;
}

lstatus reg_flush_key(hkey key)
{
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id;
    if (lstatus r = resolve(key, 0, store, id)) return r;
    // The key serves only to find the store; the flush takes no key id and is not limited to this
    // key.
    return result(store->flush());
}

}  // namespace win
