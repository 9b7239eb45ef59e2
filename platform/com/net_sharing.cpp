// net_sharing.cpp: the sharing manager's objects over the machine root: the
// connection list read from the network class keys at each enumeration, the
// sharing state as lines "{GUID}\tTYPE" in ROOT/sharing/state rewritten
// through a new file and a rename, and the in-process "netshell.dll".
#include "platform/com/net_sharing.h"

#include <sys/mman.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/registry/registry.h"
#include "platform/wlan/wlan_service.h"

namespace com {

const guid clsid_net_sharing_manager = {0x5C63C1AD, 0x3956, 0x4FF8, {0x84, 0x86, 0x40, 0x03, 0x47, 0x58, 0x31, 0x5B}};
const guid iid_inet_sharing_manager = {0xC08956B7, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_ienum_net_sharing_every_connection = {0xC08956B8, 0x1CD3, 0x11D1,
                                                     {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inet_connection = {0xC08956A1, 0x1CD3, 0x11D1, {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
// The hosted network has no adapter key to take an id from, so its connection gets this fixed one.
// Sharing state is stored by id, so a state saved under it is found again the next time the
// network is started.
const guid hosted_network_connection_guid = {0x6E0B3A1D, 0x52C4, 0x4B8E, {0x9A, 0x31, 0x0F, 0x7D, 0x21, 0xC4, 0x58, 0x90}};

namespace {

const guid iid_inet_sharing_every_connection_collection = {0x33C4643C, 0x7811, 0x46FA,
                                                           {0xA8, 0x9A, 0x76, 0x85, 0x97, 0xBD, 0x72, 0x23}};
const guid iid_inet_sharing_configuration = {0xC08956B6, 0x1CD3, 0x11D1,
                                             {0xB1, 0xC5, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid clsid_lan_connection = {0xBA126AD1, 0x2166, 0x11D1, {0xB1, 0xD0, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid clsid_lan_connection_ui = {0x7007ACC5, 0x3202, 0x11D1, {0xAA, 0xD2, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

constexpr char16_t adapter_class_key[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Class\\{4D36E972-E325-11CE-BFC1-08002BE10318}";
// Ends in a backslash because machine_connections appends the adapter's id text directly to it.
constexpr char16_t connection_key[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E972-E325-11CE-BFC1-08002BE10318}\\";

// Null means no injection. The pointer is borrowed: the object behind it must outlive the calls
// that may still be using it.
std::atomic<sharing_faults*> the_faults{nullptr};
sharing_faults no_faults;
sharing_faults& faults()
{
    sharing_faults* f = the_faults.load();
    return f ? *f : no_faults;
}
// Asks the injected faults for a result before the real work; callers return a failure as their
// own and go on otherwise. Calls that concern no single connection pass the zero guid.
hresult fault(sharing_call c, const guid& g = guid{}) { return faults().on_call(c, g); }

// Held over the whole read, change and write of the state file; otherwise two threads could start
// from the same old map and one change would be lost. It is not recursive, so code that holds it
// uses read_state and write_state, not sharing_state or set_sharing_state, which lock it
// themselves.
std::mutex state_lock;

// The defaults stand where the connection's registry key is missing or lacks a value of the right
// type.
struct connection_record {
    guid id;
    std::u16string name, device;
    int32_t status = ncs_connected, media_type = ncm_lan;
    uint32_t characteristics = nccf_all_users;
};

// Gives an empty string when the value is missing, is not reg_sz or does not fit in 511
// characters; callers treat all of these as absent.
std::u16string read_text(win::hkey key, const char16_t* name)
{
    char16_t buffer[512] = {};
    uint32_t size = sizeof buffer - sizeof(char16_t), type = 0;
    if (win::reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer), &size) != 0 ||
        type != win::reg_sz)
        return {};
    // The size comes back in bytes and counts a stored terminator: "LAN" saved with its null is 8
    // bytes, so 4 characters, and the loop below drops the last one.
    std::u16string text(buffer, size / sizeof(char16_t));
    while (!text.empty() && text.back() == 0) text.pop_back();
    return text;
}

// Changes the target only when a reg_dword of exactly four bytes is found, so the caller's default
// survives otherwise. The deduced type lets signed and unsigned fields share it.
void read_dword(win::hkey key, const char16_t* name, auto& out)
{
    uint32_t value = 0, size = sizeof value, type = 0;
    if (win::reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) == 0 &&
        type == win::reg_dword && size == sizeof value)
        out = static_cast<std::remove_reference_t<decltype(out)>>(value);
}

// The adapters of the network class that have an instance id, in key order,
// then the hosted network's connection while the network is started.
std::vector<connection_record> machine_connections()
{
    std::vector<connection_record> out;
    win::hkey cls = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_local_machine, adapter_class_key, 0, win::key_read, &cls) == 0) {
        for (uint32_t i = 0;; ++i) {
            char16_t sub[256];
            // Capacity on the way in and name length on the way out, so it has to be set anew for
            // every subkey; 255 leaves room for the terminator.
            uint32_t length = 255;
            if (win::reg_enum_key_ex_w(cls, i, sub, &length, nullptr, nullptr, nullptr, nullptr) != 0) break;
            win::hkey key = nullptr;
            // A subkey that cannot be opened is passed over, while a failed enumeration above ends
            // the loop.
            if (win::reg_open_key_ex_w(cls, std::u16string(sub, length).c_str(), 0, win::key_read, &key) != 0) continue;
            connection_record r;
            const std::u16string id = read_text(key, u"NetCfgInstanceId");
            r.device = read_text(key, u"DriverDesc");
            win::reg_close_key(key);
            // Also drops adapters without an id, since their empty text does not parse as a guid.
            // The key is already closed here, so skipping leaks no handle.
            if (!guid_from_text(id, r.id)) continue;
            // The driver's description serves as the name unless the connection key below holds a
            // non-empty one.
            r.name = r.device;
            win::hkey c = nullptr;
            // The path uses the id as the adapter key spells it, not the parsed guid turned back
            // into text.
            if (win::reg_open_key_ex_w(win::hkey_local_machine, (connection_key + id + u"\\Connection").c_str(), 0,
                                       win::key_read, &c) == 0) {
                if (std::u16string name = read_text(c, u"Name"); !name.empty()) r.name = name;
                read_dword(c, u"Status", r.status);
                read_dword(c, u"MediaType", r.media_type);
                read_dword(c, u"Characteristics", r.characteristics);
                win::reg_close_key(c);
            }
            out.push_back(std::move(r));
        }
        win::reg_close_key(cls);
    }
    bool hosted = false;
    wlan::with_service([&](wlan::service_state& s) { hosted = s.running && s.supported && s.started; });
    if (hosted)
        out.push_back({hosted_network_connection_guid, u"Local Area Connection* 1",
                       u"Hosted Network Virtual Adapter", ncs_connected, ncm_lan, nccf_hosted_network});
    return out;
}

std::filesystem::path state_path() { return machine::root_path() / "sharing" / "state"; }

// The caller holds state_lock. A missing file gives an empty map, malformed lines are skipped, and
// the last line wins when an id occurs twice.
std::map<std::u16string, int32_t> read_state()
{
    std::map<std::u16string, int32_t> out;
    std::ifstream in(state_path());
    for (std::string line; std::getline(in, line);) {
        const size_t tab = line.find('\t');
        std::u16string id;
        guid g;
        if (tab == std::string::npos || !machine::to_utf16(line.substr(0, tab), id) || !guid_from_text(id, g)) continue;
        const std::string type = line.substr(tab + 1);
        // The rest of the line must be exactly one digit: "1" is taken, while "2", "10" or "1"
        // with a trailing blank drops the line. The key is rebuilt from the parsed guid, so it
        // matches look-ups by guid_text however the file spelled it.
        if (type == "0" || type == "1") out[guid_text(g)] = type[0] - '0';
    }
    return out;
}

// The caller holds state_lock, which also keeps two threads of the process from writing the same
// ".new" file. That file lies in the same folder as the state, so the rename replaces the old
// state in one step and a reader sees either the old or the new contents.
void write_state(const std::map<std::u16string, int32_t>& state)
{
    std::error_code ec;
    std::filesystem::create_directories(state_path().parent_path(), ec);
    const std::filesystem::path temp = state_path().string() + ".new";
    {
        // The inner block closes the stream, and so flushes it, before the rename; otherwise the
        // file could take its place with lines still in the buffer.
        std::ofstream out(temp, std::ios::trunc);
        for (const auto& [id, type] : state) {
            std::string text;
            machine::to_utf8(id, text);
            out << text << '\t' << type << '\n';
        }
    }
    std::filesystem::rename(temp, state_path(), ec);
}

// An object with a counted reference that answers for IUnknown and its one
// interface.
template <typename Interface>
class object : public Interface {
public:
    explicit object(const guid& iid) : iid(iid) {}
    // Must be virtual: release deletes through this base, and derived classes have members and
    // references of their own to drop.
    virtual ~object() = default;
    hresult query_interface(const guid& asked, void** out) override
    {
        if (out == nullptr) return e_pointer;
        if (asked == iid_iunknown || asked == iid) {
            add_ref();
            *out = static_cast<Interface*>(this);
            return s_ok;
        }
        *out = nullptr;
        return e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        // The count is kept in a local because the object may be gone by the return. A new object
        // starts at one reference, which belongs to whoever created it.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }

private:
    guid iid;
    std::atomic<uint32_t> refs{1};
};

// Allocates with malloc because nc_free_netcon_properties gives the text back with free. The
// result is null when memory runs out.
char16_t* copy_text(const std::u16string& text)
{
    auto* p = static_cast<char16_t*>(std::malloc((text.size() + 1) * sizeof(char16_t)));
    if (p) {
        std::memcpy(p, text.data(), text.size() * sizeof(char16_t));
        p[text.size()] = 0;
    }
    return p;
}

// Holds the record as it was when the collection was made; later registry changes do not show in
// it.
class connection final : public object<inet_connection> {
public:
    explicit connection(connection_record r) : object(iid_inet_connection), record(std::move(r)) {}
    hresult connect() override { return e_notimpl; }
    hresult disconnect() override { return e_notimpl; }
    hresult delete_connection() override { return e_notimpl; }
    hresult duplicate(const char16_t*, inet_connection**) override { return e_notimpl; }
    hresult rename(const char16_t*) override { return e_notimpl; }
    hresult get_ui_object_class_id(guid* out) override
    {
        if (!out) return e_pointer;
        *out = clsid_lan_connection_ui;
        return s_ok;
    }
    // The caller owns the structure and both of its strings and returns them through
    // nc_free_netcon_properties. The result is nulled before the fault check, so an injected
    // failure leaves no stale pointer.
    hresult get_properties(netcon_properties** out) override
    {
        if (!out) return e_pointer;
        *out = nullptr;
        if (const hresult h = fault(sharing_call::get_properties, record.id); failed(h)) return h;
        auto* p = static_cast<netcon_properties*>(std::calloc(1, sizeof(netcon_properties)));
        if (!p) return e_outofmemory;
        *p = {record.id, copy_text(record.name), copy_text(record.device), record.status, record.media_type,
              record.characteristics, clsid_lan_connection, clsid_lan_connection_ui};
        *out = p;
        return s_ok;
    }
    connection_record record;
};

// Keeps just the connection's id and reads the state file at each query, so several configurations
// of one connection agree and see changes made elsewhere.
class configuration final : public object<inet_sharing_configuration> {
public:
    explicit configuration(const guid& id) : object(iid_inet_sharing_configuration), id(id) {}
    hresult get_sharing_enabled(int16_t* out) override
    {
        if (!out) return e_pointer;
        if (const hresult h = fault(sharing_call::get_sharing_enabled, id); failed(h)) return h;
        *out = sharing_state(id) >= 0 ? -1 : 0;
        return s_ok;
    }
    // A connection that is not shared has no type: sharing_state gives -1 for it, and the answer
    // is e_fail with the caller's value left as it was.
    hresult get_sharing_connection_type(int32_t* out) override
    {
        if (!out) return e_pointer;
        if (const hresult h = fault(sharing_call::get_connection_type, id); failed(h)) return h;
        const int32_t type = sharing_state(id);
        if (type < 0) return e_fail;
        *out = type;
        return s_ok;
    }
    hresult disable_sharing() override
    {
        if (const hresult h = fault(sharing_call::disable_sharing, id); failed(h)) return h;
        // -1 removes the entry; a connection that was not shared is no error.
        set_sharing_state(id, -1);
        return s_ok;
    }
    hresult enable_sharing(int32_t type) override
    {
        if (type != icssharingtype_public && type != icssharingtype_private) return e_invalidarg;
        if (const hresult h = fault(sharing_call::enable_sharing, id); failed(h)) return h;
        // Comes before the lock is taken: if a handler catches the access fault and carries on
        // elsewhere, state_lock is not left locked.
        if (faults().fault_in_enable(id, type)) touch_unmapped_page();
        // One connection of each type: enabling takes the type from another.
        std::lock_guard g(state_lock);
        // With A of type 0 and B of type 1, enabling C as 0 erases A and leaves B 1, C 0. Enabling
        // B as 0 instead erases A and overwrites B's own entry, leaving B 0. Both changes go out
        // in a single write, under one lock.
        std::map<std::u16string, int32_t> state = read_state();
        for (auto it = state.begin(); it != state.end();)
            it = it->second == type ? state.erase(it) : std::next(it);
        state[guid_text(id)] = type;
        write_state(state);
        return s_ok;
    }

private:
    static void touch_unmapped_page()
    {
        // The page is mapped without any access, so the write below raises a real access fault;
        // volatile keeps the compiler from dropping it. Being static, the page is mapped once and
        // reused.
        static void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        *static_cast<volatile int*>(page) = 1;
    }
    guid id;
};

class enumerator final : public object<ienum_net_sharing_every_connection> {
public:
    explicit enumerator(std::vector<connection_record> list)
        : object(iid_ienum_net_sharing_every_connection), list(std::move(list)) {}
    // With three connections, asking for two gives two and s_ok, asking for two again gives one
    // and s_false, and after that none and s_false. The position moves on by the number delivered.
    hresult next(uint32_t count, variant* items, uint32_t* fetched) override
    {
        if (!items) return e_pointer;
        if (const hresult h = fault(sharing_call::next); failed(h)) return h;
        uint32_t n = 0;
        for (; n < count && at < list.size(); ++n, ++at) {
            variant_init(&items[n]);
            items[n].vt = vt_unknown;
            // The new object's first reference passes to the variant, so the caller releases it
            // with the item and no add_ref is needed here.
            items[n].punk_val = new connection(list[at]);
        }
        if (fetched) *fetched = n;
        return n == count ? s_ok : s_false;
    }
    hresult skip(uint32_t count) override
    {
        // Stops at the end of the list: at position 2 of 3, skipping 5 gives 3.
        at = std::min<size_t>(list.size(), at + count);
        return at < list.size() ? s_ok : s_false;
    }
    hresult reset() override
    {
        if (const hresult h = fault(sharing_call::reset); failed(h)) return h;
        at = 0;
        return s_ok;
    }
    // The copy starts at the same position and moves independently from then on; its first
    // reference is the caller's.
    hresult clone(ienum_net_sharing_every_connection** out) override
    {
        if (!out) return e_pointer;
        auto* copy = new enumerator(list);
        copy->at = at;
        *out = copy;
        return s_ok;
    }

private:
    std::vector<connection_record> list;
    size_t at = 0;
};

// The collection's enumerator answers for IUnknown first; the caller asks it
// for the enumerator interface, which may fail by injection.
class enumerator_unknown final : public object<iunknown> {
public:
    // The wrapper owns the first reference of the inner enumerator and drops it in its destructor.
    // Callers get references of their own, so an enumerator can outlive the wrapper; repeated
    // queries return the same one, with its position.
    explicit enumerator_unknown(std::vector<connection_record> list)
        : object(iid_iunknown), inner(new enumerator(std::move(list))) {}
    ~enumerator_unknown() override { inner->release(); }
    hresult query_interface(const guid& asked, void** out) override
    {
        if (out && asked == iid_ienum_net_sharing_every_connection) {
            *out = nullptr;
            if (const hresult h = fault(sharing_call::query_enumerator); failed(h)) return h;
            inner->add_ref();
            *out = static_cast<ienum_net_sharing_every_connection*>(inner);
            return s_ok;
        }
        // The base answers for IUnknown and refuses other interfaces, and it also handles a null
        // result pointer.
        return object::query_interface(asked, out);
    }

private:
    enumerator* inner;
};

// The connections are read once, at construction, so the count and the enumerators of one
// collection agree. A caller who wants the current list asks the manager for a new collection.
class collection final : public object<inet_sharing_every_connection_collection> {
public:
    collection() : object(iid_inet_sharing_every_connection_collection), list(machine_connections()) {}
    hresult get_new_enum(iunknown** out) override
    {
        if (!out) return e_pointer;
        *out = nullptr;
        if (const hresult h = fault(sharing_call::get_new_enum); failed(h)) return h;
        *out = new enumerator_unknown(list);
        return s_ok;
    }
    hresult get_count(int32_t* out) override
    {
        if (!out) return e_pointer;
        if (const hresult h = fault(sharing_call::get_count); failed(h)) return h;
        *out = int32_t(list.size());
        return s_ok;
    }

private:
    std::vector<connection_record> list;
};

class manager final : public object<inet_sharing_manager> {
public:
    manager() : object(iid_inet_sharing_manager) {}
    hresult get_sharing_installed(int16_t* out) override
    {
        if (!out) return e_pointer;
        *out = faults().sharing_installed() ? -1 : 0;
        return s_ok;
    }
    hresult get_enum_every_connection(inet_sharing_every_connection_collection** out) override
    {
        if (!out) return e_pointer;
        *out = nullptr;
        if (const hresult h = fault(sharing_call::get_enum_every_connection); failed(h)) return h;
        *out = new collection;
        return s_ok;
    }
    hresult get_inet_sharing_configuration_for_inet_connection(inet_connection* c,
                                                               inet_sharing_configuration** out) override
    {
        if (!out || !c) return e_pointer;
        *out = nullptr;
        // Only this server's connections have a configuration.
        auto* ours = dynamic_cast<connection*>(c);
        // The cast gives null for another implementation of the interface, whose id could not be
        // read from a record. The configuration copies the id and does not keep the connection
        // alive.
        if (!ours) return e_invalidarg;
        if (const hresult h = fault(sharing_call::get_configuration, ours->record.id); failed(h)) return h;
        *out = new configuration(ours->record.id);
        return s_ok;
    }
};

// The one instance is a static in register_server, so references are not counted and the returned
// numbers are constants that cannot lead to a deletion.
class manager_factory final : public iclass_factory {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (out == nullptr) return e_pointer;
        *out = iid == iid_iunknown || iid == iid_iclass_factory ? static_cast<iclass_factory*>(this) : nullptr;
        return *out ? s_ok : e_nointerface;
    }
    uint32_t add_ref() override { return 2; }
    uint32_t release() override { return 1; }
    hresult create_instance(iunknown* outer, const guid& iid, void** out) override
    {
        if (out == nullptr) return e_pointer;
        *out = nullptr;
        if (outer) return class_e_noaggregation;
        if (const hresult h = fault(sharing_call::create); failed(h)) return h;
        auto* m = new manager;
        const hresult h = m->query_interface(iid, out);
        // Drops the creator's reference. After a successful query the caller's remains; after a
        // failed one this was the last and the manager is deleted.
        m->release();
        return h;
    }
    hresult lock_server(bool) override { return s_ok; }
};

// Must match the allocations in get_properties. The strings go first because their pointers are in
// the structure; a string that is null is fine for free.
void nc_free_netcon_properties(netcon_properties* p)
{
    if (!p) return;
    std::free(p->pszw_name);
    std::free(p->pszw_device_name);
    std::free(p);
}

// Makes the freeing function available by name from the virtual library and enters the class
// object in the class table. The factory is static because it is used long after this function
// returns, and the cookie is dropped because the class is not revoked here.
bool register_server()
{
    static manager_factory factory;
    uint32_t cookie = 0;
    win::add_virtual_library_exports(win::system_library_path(u"netshell.dll"),
                                     {{"NcFreeNetconProperties", reinterpret_cast<void*>(&nc_free_netcon_properties)}});
    return succeeded(co_register_class_object(clsid_net_sharing_manager, &factory, cookie));
}

// Exists for its initialiser, which registers the class during static initialisation, without a
// call from the program.
[[maybe_unused]] const bool server_registered = register_server();

}  // namespace

// Null switches injection off again. Ownership stays with the caller.
void set_sharing_faults(sharing_faults* f) { the_faults = f; }

// Gives -1 for a connection that is not shared, else its stored type, 0 or 1. Takes state_lock, so
// it must not be called with that held.
int32_t sharing_state(const guid& connection)
{
    std::lock_guard g(state_lock);
    const std::map<std::u16string, int32_t> state = read_state();
    const auto it = state.find(guid_text(connection));
    return it == state.end() ? -1 : it->second;
}

// A negative type removes the entry. Other values should be 0 or 1, since read_state discards a
// line with anything else. Unlike enable_sharing, this leaves other connections of the same type
// as they are.
void set_sharing_state(const guid& connection, int32_t type)
{
    std::lock_guard g(state_lock);
    std::map<std::u16string, int32_t> state = read_state();
    if (type < 0)
        state.erase(guid_text(connection));
    else
        state[guid_text(connection)] = type;
    write_state(state);
}

}  // namespace com
