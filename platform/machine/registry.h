// registry.h: the registry store of a machine, one SQLite database
// ROOT/registry.db shared by every process of the machine. Both registry
// front ends (the kernel's native calls and the Win32 ones) sit on it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nt/status.h"

namespace machine {

// Value types, with their numbers as the registry stores them. Any other
// number is kept as given.
inline constexpr uint32_t reg_none = 0;
inline constexpr uint32_t reg_sz = 1;
inline constexpr uint32_t reg_expand_sz = 2;
inline constexpr uint32_t reg_binary = 3;
inline constexpr uint32_t reg_dword = 4;
inline constexpr uint32_t reg_dword_big_endian = 5;
inline constexpr uint32_t reg_link = 6;
inline constexpr uint32_t reg_multi_sz = 7;
inline constexpr uint32_t reg_qword = 11;

// Object paths of the hives and of the predefined keys of the Win32 side.
inline constexpr std::u16string_view machine_hive = u"\\Registry\\Machine";
inline constexpr std::u16string_view users_hive = u"\\Registry\\User";
inline constexpr std::u16string_view classes_root = u"\\Registry\\Machine\\SOFTWARE\\Classes";
// "\Registry\User\<sid>" of the host user.
std::u16string current_user_path();

// Longest key name (one component) and value name, in UTF-16 units.
inline constexpr size_t max_key_name = 255;
inline constexpr size_t max_value_name = 16383;

// A key as the store knows it. Ids are never reused, so a handle to a key
// that another handle or process deleted answers key_deleted.
using key_id = int64_t;
// Absolute paths ("\Registry\...") are resolved from here.
inline constexpr key_id no_key = 0;

enum class disposition { created, opened };

struct reg_value {
    std::u16string name;
    uint32_t type = reg_none;
    std::vector<uint8_t> data;   // raw bytes as Windows keeps them
};

struct reg_key_info {
    uint32_t subkeys = 0;
    uint32_t max_subkey_name = 0;     // UTF-16 units
    uint32_t values = 0;
    uint32_t max_value_name = 0;      // UTF-16 units
    uint32_t max_value_data = 0;      // bytes
    int64_t last_write_time = 0;      // 100-ns units since 1601, nt clock
};

// One entry of a key's access list, as a discretionary access list holds
// it: allowed or denied, its inheritance flags, the rights and whom they
// concern (a SID in its text form, "S-1-5-32-545"). A key without entries
// keeps the machine's default: every account reads every key.
inline constexpr uint8_t access_allowed_ace = 0;
inline constexpr uint8_t access_denied_ace = 1;
struct key_access_entry {
    uint8_t type = access_allowed_ace;
    uint8_t flags = 0;                 // object and container inheritance bits
    uint32_t mask = 0;
    std::u16string trustee;
    friend bool operator==(const key_access_entry&, const key_access_entry&) = default;
};

// Every change runs in its own transaction (BEGIN IMMEDIATE) unless it runs
// inside transact(). Writers of other processes are waited for (busy
// time-out) instead of failing. One connection per process and store, used
// under a lock, so an object may be shared by threads; a child process made
// by fork must open its own (registry() does).
//
// Statuses: object_name_not_found (key or value missing), key_deleted (the
// key of the id is gone), object_path_syntax_bad (absolute path with a
// parent key, relative one without), invalid_parameter (name too long),
// cannot_delete (key with subkeys), access_denied (creating or deleting a
// hive root), no_more_entries (enumeration past the end), io_timeout (other
// writers held the store too long), registry_io_failed (database failure),
// insufficient_resources (value data longer than the database takes).
class registry_store {
public:
    static std::shared_ptr<registry_store> open(const std::filesystem::path& root, nt::status& st);
    // The store of a prepared root, for reading only; every change then
    // answers access_denied. object_name_not_found when the root has none.
    static std::shared_ptr<registry_store> open_read_only(const std::filesystem::path& root, nt::status& st);
    ~registry_store();
    registry_store(const registry_store&) = delete;
    registry_store& operator=(const registry_store&) = delete;

    // Path components are separated by '\'; below `parent` the path is
    // relative (an empty one names `parent` itself), without one it starts
    // with "\Registry\". Names match without regard to case.
    nt::status open_key(key_id parent, std::u16string_view path, key_id& out);
    // Opens the key or creates it; with `create_parents` also every missing
    // key above it, else a missing one above gives object_name_not_found.
    nt::status create_key(key_id parent, std::u16string_view path, key_id& out,
                          disposition* result = nullptr, bool create_parents = true);
    nt::status query_value(key_id key, std::u16string_view name, reg_value& out);
    // A new value takes the given spelling; an existing one keeps its own.
    nt::status set_value(key_id key, std::u16string_view name, uint32_t type,
                         std::span<const uint8_t> data);
    nt::status delete_value(key_id key, std::u16string_view name);
    nt::status delete_key(key_id key);    // refused while it has subkeys
    nt::status delete_tree(key_id key);   // the key and everything below it
    // Subkeys and values by index, in the order of their upper-case names.
    nt::status enum_key(key_id key, uint32_t index, std::u16string& name,
                        int64_t* last_write_time = nullptr);
    nt::status enum_value(key_id key, uint32_t index, reg_value& out);
    nt::status query_key_info(key_id key, reg_key_info& out);
    // The key's access list in its order, and its replacement as a whole.
    nt::status query_key_access(key_id key, std::vector<key_access_entry>& out);
    nt::status set_key_access(key_id key, const std::vector<key_access_entry>& entries);
    // Full object path of the key ("\Registry\Machine\...").
    nt::status key_path(key_id key, std::u16string& out);
    // Moves the journal into the database file.
    nt::status flush();
    // Runs `work` as one transaction: the store calls it makes are all kept
    // when it returns a success status, none of them otherwise.
    nt::status transact(const std::function<nt::status()>& work);

    const std::filesystem::path& file() const { return path; }

private:
    struct impl;
    registry_store(std::filesystem::path path, std::unique_ptr<impl> d);
    std::filesystem::path path;
    std::unique_ptr<impl> d;
};

// The store of the current machine root (prepared on first use), one per
// process; opened again when the root changed or after a fork. A root this
// user may not write is opened for reading only when it was prepared before.
// Null when it cannot be opened (traced).
std::shared_ptr<registry_store> registry();
// Drops this process's store (a test root that goes away).
void close_registry();

// Data as Windows stores it: UTF-16LE with a terminating NUL; a multi-string
// ends with one more NUL; numbers little-endian.
std::vector<uint8_t> reg_sz_bytes(std::u16string_view text);
std::vector<uint8_t> reg_multi_sz_bytes(const std::vector<std::u16string>& texts);
std::vector<uint8_t> reg_dword_bytes(uint32_t v);
std::vector<uint8_t> reg_qword_bytes(uint64_t v);

}  // namespace machine
