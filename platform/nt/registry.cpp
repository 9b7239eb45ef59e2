// registry.cpp: native registry calls: a key handle is the store's key id
// and the access it was opened with.
#include "platform/nt/registry.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/machine/registry.h"

namespace nt {
namespace {

// Serves the native registry calls by turning a handle into a key object, checking the rights
// stored in it, and passing the work to the store the object holds. Opening and creating share one
// path that resolves the parent, asks the store for the key id and wraps it in a new handle.
// Queries and enumerations build the complete record in a byte vector first, then copy out as much
// as the caller's buffer takes, so the size reported does not depend on the buffer. Status codes
// from the store go back to the caller unchanged.
class key_object final : public handle_object {
public:
    std::shared_ptr<machine::registry_store> store;
    machine::key_id id = machine::no_key;
    uint32_t access = 0;
};

// Turns a handle into its key object, or returns null with the reason in st; st is set on each
// path, so callers may leave it uninitialised. The shared pointer returned keeps the object alive
// for the rest of the call.
std::shared_ptr<key_object> key_of(handle h, uint32_t needed, status& st)
{
    auto k = reference_object_as<key_object>(h);
    if (!k) {
        st = status::invalid_handle;
        return nullptr;
    }
    // All the needed bits must be present, not just one of them. A needed value of 0 passes for
    // any key handle.
    if ((k->access & needed) != needed) {
        st = status::access_denied;
        return nullptr;
    }
    st = status::success;
    return k;
}

// Shared body of open_key and create_key. The output handle is cleared before anything can fail,
// so after an error it reads null, not a stale value.
status open_or_create(handle* out, uint32_t access, const object_attributes& oa, bool create,
                      uint32_t* disposition)
{
    if (!out) return status::invalid_parameter;
    *out = nullptr;
    auto k = std::make_shared<key_object>();
    machine::key_id parent = machine::no_key;
    if (oa.root_directory) {
        status st;
        // Creating below a root needs the create-sub-key right on that root's handle; opening
        // below it needs no particular right.
        auto root = key_of(oa.root_directory, create ? key_create_sub_key : 0, st);
        if (!root) return st;
        // The new key uses the root's store, because the parent id has a meaning only there.
        k->store = root->store;
        parent = root->id;
    } else {
        k->store = machine::registry();
        if (!k->store) return status::registry_io_failed;
    }
    std::u16string_view path = view_of(oa.object_name);
    machine::disposition made = machine::disposition::opened;
    status st = create ? k->store->create_key(parent, path, k->id, &made, false)
                       : k->store->open_key(parent, path, k->id);
    if (!success(st)) return st;
    // The rights are fixed here, after generic bits are mapped; later calls test this stored mask
    // and not the caller's original request.
    k->access = map_key_access(access);
    if (disposition)
        *disposition = made == machine::disposition::created ? reg_created_new_key : reg_opened_existing_key;
    *out = insert_handle(k);
    // If no handle can be made, a key just created stays in the store, and disposition has already
    // been written.
    return *out ? status::success : status::insufficient_resources;
}

// Copies a record of `fixed` bytes followed by `tail` into the caller's
// buffer, as much as fits, and says whether all of it did.
status put_record(const std::vector<uint8_t>& record, size_t fixed, void* buffer, uint32_t length,
                  uint32_t* result_length)
{
    // The full size is reported before any check, so a caller can pass length 0 with a null
    // buffer, get buffer_too_small and learn how much to allocate.
    if (result_length) *result_length = uint32_t(record.size());
    if (length < fixed) return status::buffer_too_small;
    if (!buffer) return status::invalid_parameter;
    std::memcpy(buffer, record.data(), std::min<size_t>(length, record.size()));
    // For a basic value record named "Path", fixed is 12 and the whole is 20 bytes: length 11
    // copies nothing, 16 copies 16 bytes and gives buffer_overflow, 20 succeeds. buffer_overflow
    // is negative, so success() is false although data was copied.
    return length < record.size() ? status::buffer_overflow : status::success;
}

// Writes at a byte offset into the record, which must already be at least at + 4 bytes long.
void put32(std::vector<uint8_t>& r, size_t at, uint32_t v)
{
    std::memcpy(r.data() + at, &v, 4);
}

void put64(std::vector<uint8_t>& r, size_t at, int64_t v)
{
    std::memcpy(r.data() + at, &v, 8);
}

// Grows the record and copies into the new room (an insert of a pointer
// range here draws a false bounds warning from the optimiser).
void append_bytes(std::vector<uint8_t>& r, const void* p, size_t n)
{
    size_t at = r.size();
    r.resize(at + n);
    if (n != 0) std::memcpy(r.data() + at, p, n);
}

void append_name(std::vector<uint8_t>& r, std::u16string_view name) { append_bytes(r, name.data(), name.size() * 2); }

// Builds the whole record for a value and sets fixed to the size of the part before name or data.
// Fields not written, such as the title index, stay zero because resize clears new bytes.
std::vector<uint8_t> value_record(const machine::reg_value& v, key_value_information_class cls, size_t& fixed)
{
    std::vector<uint8_t> r;
    switch (cls) {
    case key_value_information_class::basic:
        fixed = offsetof(key_value_basic_information, name);
        r.resize(fixed);
        put32(r, 4, v.type);
        put32(r, 8, uint32_t(v.name.size() * 2));
        append_name(r, v.name);
        break;
    case key_value_information_class::full: {
        fixed = offsetof(key_value_full_information, name);
        r.resize(fixed);
        append_name(r, v.name);
        // The name starts at byte 20, so a three-character name ends at 26 and the data goes to
        // 32; a two-character one ends at 24, already a multiple of 8.
        size_t data_offset = (r.size() + 7) & ~size_t(7);   // data starts aligned
        r.resize(data_offset);
        put32(r, 4, v.type);
        put32(r, 8, uint32_t(data_offset));
        put32(r, 12, uint32_t(v.data.size()));
        put32(r, 16, uint32_t(v.name.size() * 2));
        append_bytes(r, v.data.data(), v.data.size());
        break;
    }
    default:
        fixed = key_value_partial_header;
        r.resize(fixed);
        put32(r, 4, v.type);
        put32(r, 8, uint32_t(v.data.size()));
        append_bytes(r, v.data.data(), v.data.size());
        break;
    }
    return r;
}

// Builds a key record for both query_key and enumerate_key. The full class reads its figures
// through id and ignores name and last_write; the other classes use only those two and leave id
// untouched.
status put_key_record(machine::registry_store& store, machine::key_id id, std::u16string_view name,
                      int64_t last_write, key_information_class cls, void* buffer, uint32_t length,
                      uint32_t* result_length)
{
    std::vector<uint8_t> r;
    size_t fixed;
    if (cls == key_information_class::full) {
        machine::reg_key_info info;
        status st = store.query_key_info(id, info);
        if (!success(st)) return st;
        fixed = offsetof(key_full_information, class_name);
        r.resize(fixed);
        put64(r, 0, info.last_write_time);
        put32(r, 12, uint32_t(fixed));
        put32(r, 20, info.subkeys);
        // The store's name lengths count UTF-16 units while the record holds bytes, so 5 becomes
        // 10. The data size below is not doubled.
        put32(r, 24, info.max_subkey_name * 2);
        put32(r, 32, info.values);
        put32(r, 36, info.max_value_name * 2);
        put32(r, 40, info.max_value_data);
    } else if (cls == key_information_class::basic || cls == key_information_class::node) {
        // The node record is the basic one with an empty class behind it.
        fixed = offsetof(key_basic_information, name);
        r.resize(fixed);
        put64(r, 0, last_write);
        put32(r, 12, uint32_t(name.size() * 2));
        append_name(r, name);
    } else {
        return status::invalid_parameter;
    }
    return put_record(r, fixed, buffer, length, result_length);
}

}  // namespace

// A request of 0x80000000 becomes 0x80020019 and leaves as 0x20019. The generic bits must go after
// mapping, since the checks in key_of look only at specific rights.
uint32_t map_key_access(uint32_t access)
{
    if (access & 0x80000000) access |= key_read;          // generic read
    if (access & 0x40000000) access |= key_write;         // generic write
    if (access & 0x10000000) access |= key_all_access;    // generic all
    return access & ~(0xF0000000u | key_wow64_64key | key_wow64_32key);
}

status open_key(handle* out, uint32_t desired_access, const object_attributes& attributes)
{
    return open_or_create(out, desired_access, attributes, false, nullptr);
}

status create_key(handle* out, uint32_t desired_access, const object_attributes& attributes,
                  uint32_t title_index, const unicode_string* class_name, uint32_t create_options,
                  uint32_t* disposition)
{
    return open_or_create(out, desired_access, attributes, true, disposition);
}

status query_value_key(handle key, const unicode_string* value_name, key_value_information_class cls,
                       void* buffer, uint32_t length, uint32_t* result_length)
{
    status st;
    auto k = key_of(key, key_query_value, st);
    if (!k) return st;
    machine::reg_value v;
    st = k->store->query_value(k->id, view_of(value_name), v);
    if (!success(st)) return st;
    size_t fixed;
    std::vector<uint8_t> r = value_record(v, cls, fixed);
    return put_record(r, fixed, buffer, length, result_length);
}

status enumerate_value_key(handle key, uint32_t index, key_value_information_class cls, void* buffer,
                           uint32_t length, uint32_t* result_length)
{
    status st;
    auto k = key_of(key, key_query_value, st);
    if (!k) return st;
    machine::reg_value v;
    st = k->store->enum_value(k->id, index, v);
    if (!success(st)) return st;
    size_t fixed;
    std::vector<uint8_t> r = value_record(v, cls, fixed);
    return put_record(r, fixed, buffer, length, result_length);
}

status enumerate_key(handle key, uint32_t index, key_information_class cls, void* buffer, uint32_t length,
                     uint32_t* result_length)
{
    status st;
    auto k = key_of(key, key_enumerate_sub_keys, st);
    if (!k) return st;
    std::u16string name;
    int64_t last_write = 0;
    st = k->store->enum_key(k->id, index, name, &last_write);
    if (!success(st)) return st;
    machine::key_id sub = machine::no_key;
    // Only the full class needs the subkey's own id; the other classes are answered from the name
    // and time already fetched.
    if (cls == key_information_class::full) {
        st = k->store->open_key(k->id, name, sub);
        if (!success(st)) return st;
    }
    return put_key_record(*k->store, sub, name, last_write, cls, buffer, length, result_length);
}

status query_key(handle key, key_information_class cls, void* buffer, uint32_t length, uint32_t* result_length)
{
    status st;
    auto k = key_of(key, key_query_value, st);
    if (!k) return st;
    std::u16string path;
    st = k->store->key_path(k->id, path);
    if (!success(st)) return st;
    machine::reg_key_info info;
    st = k->store->query_key_info(k->id, info);
    if (!success(st)) return st;
    // Keeps the last path component. With no backslash, find_last_of gives npos, and adding 1
    // wraps to 0, so the whole path is the name.
    std::u16string_view name = std::u16string_view(path).substr(path.find_last_of(u'\\') + 1);
    return put_key_record(*k->store, k->id, name, info.last_write_time, cls, buffer, length, result_length);
}

status set_value_key(handle key, const unicode_string* value_name, uint32_t title_index, uint32_t type,
                     const void* data, uint32_t data_size)
{
    status st;
    auto k = key_of(key, key_set_value, st);
    if (!k) return st;
    // Null data is accepted only with size 0, which stores an empty value.
    if (!data && data_size) return status::invalid_parameter;
    std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data), data ? data_size : 0);
    return k->store->set_value(k->id, view_of(value_name), type, bytes);
}

status delete_value_key(handle key, const unicode_string* value_name)
{
    status st;
    auto k = key_of(key, key_set_value, st);
    if (!k) return st;
    return k->store->delete_value(k->id, view_of(value_name));
}

// The delete right is part of key_all_access but not of key_read or key_write, so a handle opened
// with just those gets access_denied.
status delete_key(handle key)
{
    status st;
    auto k = key_of(key, key_delete, st);
    if (!k) return st;
    return k->store->delete_key(k->id);
}

status flush_key(handle key)
{
    status st;
    // Flushing asks for no right, so any open key handle will do.
    auto k = key_of(key, 0, st);
    if (!k) return st;
    return k->store->flush();
}

}  // namespace nt
