// netcfg.cpp: the network configuration object: the machine-wide write lock
// (a lock file under ROOT/objects holding its holder's description), the
// staged installs and removals of network service components, and Apply,
// which binds a component in the machine root from its published INF (the
// driver file from the driver store into System32\drivers, the service key
// of AddService, the component key) or unbinds it.
#include "platform/netcfg/netcfg.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "platform/machine/root.h"
#include "platform/setupapi/setupapi.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/memory/task_memory.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"

namespace com {

// Implements the network configuration COM object on top of the machine registry, the driver store
// and a lock file. A static factory registers itself at start-up and hands out objects whose
// install and de_install calls only append to a staged list. Apply walks that list in call order
// and turns each entry into bind_component or unbind_component, provided the object is initialized
// and holds the write lock. Both of these, and the lookups, see what is bound through installed(),
// which reads the class key afresh each time. Most steps first ask injected() for a preset result,
// which can replace their outcome.
const guid clsid_cnetcfg = {0x5B035261, 0x40F9, 0x11D1, {0xAA, 0xEC, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inetcfg = {0xC0E8AE93, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inetcfg_lock = {0xC0E8AE9F, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inetcfg_class = {0xC0E8AE97, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inetcfg_class_setup = {0xC0E8AE9D, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};
const guid iid_inetcfg_component = {0xC0E8AE99, 0x306E, 0x11D1, {0xAA, 0xCF, 0x00, 0x80, 0x5F, 0xC1, 0x27, 0x0E}};

namespace {

// The GUID in this path is the same one as guid_devclass_netservice, the only class that
// query_net_cfg_class accepts. Each subkey is one bound component.
constexpr char16_t class_key[] =
    u"SYSTEM\\CurrentControlSet\\Control\\Network\\{4D36E974-E325-11CE-BFC1-08002BE10318}";
constexpr char16_t services_key[] = u"SYSTEM\\CurrentControlSet\\Services\\";

// Guards injections, which is shared by all objects in the process. Results are taken from the
// front, so a list set to {A, B} gives A to the first call of that step, B to the second and s_ok
// from then on.
std::mutex injection_lock;
std::map<netcfg_step, std::deque<hresult>> injections;

// The injected result of the step, or s_ok when none waits.
hresult injected(netcfg_step step)
{
    std::lock_guard guard(injection_lock);
    auto it = injections.find(step);
    if (it == injections.end() || it->second.empty())
        return s_ok;
    const hresult h = it->second.front();
    it->second.pop_front();
    return h;
}

// The copy is made in task memory because it crosses the COM boundary and the caller frees it. The
// size counts the terminating null, and a failed allocation gives null, which get_id turns into
// e_outofmemory.
char16_t* task_text(std::u16string_view s)
{
    auto* p = static_cast<char16_t*>(win::co_task_mem_alloc((s.size() + 1) * 2));
    if (p) {
        std::memcpy(p, s.data(), s.size() * 2);
        p[s.size()] = 0;
    }
    return p;
}

// Works per UTF-16 unit, so a character outside ASCII becomes '?', and one stored as a surrogate
// pair becomes two. Log text and the lock holder's name both pass through here.
std::string narrow(std::u16string_view s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

bool write_string(win::hkey key, const char16_t* name, std::u16string_view value, uint32_t type = win::reg_sz)
{
    // A view need not end in a null, but the registry value must include one, so the text is
    // copied first. "korvalune" has 9 units and is written as (9 + 1) * 2 = 20 bytes.
    const std::u16string v(value);
    return win::reg_set_value_ex_w(key, name, 0, type, reinterpret_cast<const uint8_t*>(v.c_str()),
                                   uint32_t((v.size() + 1) * 2)) == 0;
}

bool write_dword(win::hkey key, const char16_t* name, uint32_t value)
{
    return win::reg_set_value_ex_w(key, name, 0, win::reg_dword, reinterpret_cast<const uint8_t*>(&value), 4) == 0;
}

bool read_string(win::hkey key, const char16_t* name, std::u16string& out)
{
    return win::reg_query_text(key, name, out, true, 511);
}

// Deletes depth first, since the registry call removes only a key that has no subkeys. A key that
// cannot be opened is still passed to the delete call, so a missing path does no harm.
void delete_tree(win::hkey root, const std::u16string& path)
{
    win::hkey key = nullptr;
    if (win::reg_open_key_ex_w(root, path.c_str(), 0, win::key_read, &key) == 0) {
        // All child names are collected before anything is deleted. Deleting during the
        // enumeration would shift the indices and skip children.
        std::vector<std::u16string> children;
        char16_t name[256];
        for (uint32_t i = 0;; ++i) {
            // The length is both input and output: it goes in as the buffer's capacity and comes
            // back as the name's length, so it has to be reset for each key.
            uint32_t len = 256;
            if (win::reg_enum_key_ex_w(key, i, name, &len, nullptr, nullptr, nullptr, nullptr) != 0)
                break;
            children.emplace_back(name, len);
        }
        win::reg_close_key(key);
        for (const std::u16string& c : children)
            delete_tree(root, path + u"\\" + c);
    }
    win::reg_delete_key_w(root, path.c_str());
}

// The component keys of the class: instance name and component id.
std::vector<std::pair<std::u16string, std::u16string>> installed()
{
    std::vector<std::pair<std::u16string, std::u16string>> out;
    win::hkey classes = nullptr;
    if (win::reg_open_key_ex_w(win::hkey_local_machine, class_key, 0, win::key_read, &classes) != 0)
        return out;
    char16_t name[256];
    for (uint32_t i = 0;; ++i) {
        uint32_t len = 256;
        if (win::reg_enum_key_ex_w(classes, i, name, &len, nullptr, nullptr, nullptr, nullptr) != 0)
            break;
        win::hkey component = nullptr;
        std::u16string id;
        if (win::reg_open_key_ex_w(classes, name, 0, win::key_read, &component) == 0) {
            read_string(component, u"ComponentId", id);
            win::reg_close_key(component);
        }
        out.emplace_back(std::u16string(name, len), id);
    }
    win::reg_close_key(classes);
    return out;
}

// The published INF (oemN.inf) whose first model carries the id.
bool find_published_inf(std::u16string_view id, std::u16string& name, win::inf_file& inf)
{
    const std::u16string dir = win::setup_inf_directory();
    win::win32_find_data data;
    win::handle find = win::find_first_file_w((dir + u"oem*.inf").c_str(), &data);
    if (find == win::invalid_find_handle)
        return false;
    bool found = false;
    // A continue in this loop jumps to the condition at the bottom, so an INF that cannot be read
    // or parsed is passed over and the next file is still fetched. Once found is set, the
    // condition stops before fetching another.
    do {
        std::u16string text;
        uint32_t error = 0, line = 0;
        win::inf_file candidate;
        if (!win::inf_read_text(dir + data.file_name, text, error) || !candidate.parse(text, line))
            continue;
        const win::inf_section* manufacturer = candidate.section(u"Manufacturer");
        if (!manufacturer || manufacturer->lines.empty() || manufacturer->lines[0].fields.empty())
            continue;
        const win::inf_section* models = candidate.section(manufacturer->lines[0].fields[0]);
        if (!models)
            continue;
        for (const win::inf_line& m : models->lines)
            if (m.fields.size() >= 2 && win::same_text_nocase(m.fields[1], id))
                found = true;
        if (found) {
            name = data.file_name;
            inf = std::move(candidate);
        }
    } while (!found && win::find_next_file_w(find, &data));
    win::find_close(find);
    return found;
}

// Builds a GUID from the time, the process id and a counter. The counter keeps two names apart
// when they are made in the same process at the same clock reading.
std::u16string new_instance_name()
{
    static std::atomic<uint32_t> counter{0};
    win::filetime now;
    win::get_system_time_as_file_time(&now);
    guid g{now.low_date_time ^ uint32_t(::getpid()), uint16_t(now.high_date_time), uint16_t(counter++),
           {0x80, 0x4B, 0x56, 0x4C, 0x55, 0x4E, 0x45, 0x01}};
    return guid_text(g);
}

// Binds the component: its files, its service, its key. The INF's paths
// are bare names in the package and in System32\drivers (dirid 12) only.
hresult bind_component(std::u16string_view id)
{
    std::u16string published;
    win::inf_file inf;
    if (!find_published_inf(id, published, inf))
        return spapi_e_no_driver_selected;
    // Neither pointer nor the first line needs a check here: find_published_inf accepts an INF
    // only when all of them are present.
    const win::inf_section* manufacturer = inf.section(u"Manufacturer");
    const win::inf_section* models = inf.section(manufacturer->lines[0].fields[0]);
    std::u16string install;
    // There is no break, so when several models carry the id the last one supplies the install
    // section.
    for (const win::inf_line& m : models->lines)
        if (m.fields.size() >= 2 && win::same_text_nocase(m.fields[1], id))
            install = m.fields[0];
    const std::u16string package = win::driver_store_package_of(published);
    if (package.empty())
        return spapi_e_no_driver_selected;
    const std::u16string store = win::driver_store_repository() + package + u"\\";
    char16_t windows[260];
    const uint32_t n = win::get_windows_directory_w(windows, 260);
    // The Windows directory call returns the needed size when the buffer is too small, so a result
    // of 260 or more means that the buffer holds no usable path, and the prefix is left empty.
    const std::u16string drivers = std::u16string(windows, n < 260 ? n : 0) + u"\\System32\\drivers\\";

    std::string log = ">>>  [NetCfg Install - " + narrow(id) + " (" + narrow(published) + ")]\n";
    // Writes the log gathered so far together with the reason, so the entry shows which steps were
    // done before the failure. Every failure from here on returns the same code, and only the log
    // tells them apart.
    auto fail = [&](const std::string& why) {
        win::setupapi_log_write(win::setupapi_log::app, log + "!!!  " + why + "\n<<<  [Exit status: FAILURE]\n\n");
        return spapi_e_no_driver_selected;
    };
    // The conditional yields a temporary vector that the range-for keeps alive for the whole loop.
    // A missing section gives an empty one and thus no iterations; the files loop below uses the
    // same form.
    for (const win::inf_line& l : inf.section(install) ? inf.section(install)->lines : std::vector<win::inf_line>{}) {
        if (!win::same_text_nocase(l.key, u"CopyFiles"))
            continue;
        for (const std::u16string& section : l.fields) {
            const win::inf_section* files = inf.section(section);
            for (const win::inf_line& f : files ? files->lines : std::vector<win::inf_line>{}) {
                const std::u16string file = f.has_key ? f.key : (f.fields.empty() ? u"" : f.fields[0]);
                // The name is joined to both the store path and the drivers path, so it must be a
                // plain file name. Something like "..\korvalune6.sys" would lead out of both
                // folders and is refused before any copy.
                if (!win::bare_file_name(file))
                    return fail("cpy: File name '" + narrow(file) + "' refused.");
                for (size_t at = drivers.find(u'\\', 3); at != std::u16string::npos; at = drivers.find(u'\\', at + 1))
                    win::create_directory_w(drivers.substr(0, at).c_str(), nullptr);
                // The false lets the copy overwrite an existing file, which a reinstall needs.
                if (!win::copy_file_w((store + file).c_str(), (drivers + file).c_str(), false))
                    return fail("cpy: Copying '" + narrow(file) + "' failed.");
                log += "     cpy: " + narrow(file) + " -> " + narrow(drivers) + "\n";
            }
        }
    }
    std::u16string service;
    // The first field is the service name and the third names the section that describes it, hence
    // the minimum of three. Without such a line the component is still bound, with an empty
    // Service value.
    if (const win::inf_line* add = inf.find_line(install + u".Services", u"AddService"); add && add->fields.size() >= 3) {
        service = add->fields[0];
        const std::u16string& section = add->fields[2];
        const std::u16string binary = inf.value(section, u"ServiceBinary");
        if (!win::bare_file_name(service) || binary.size() < 6 || binary.compare(0, 5, u"%12%\\") != 0 ||
            !win::bare_file_name(std::u16string_view(binary).substr(5)))
            return fail("svc: Service '" + narrow(service) + "' or its binary refused.");
        win::hkey key = nullptr;
        if (win::reg_create_key_ex_w(win::hkey_local_machine, (services_key + service).c_str(), 0, nullptr, 0,
                                     win::key_all_access, nullptr, &key, nullptr) != 0)
            return fail("svc: Cannot create the service key.");
        // The fallback applies only when the INF gives no value; an explicit 0 is kept. The digits
        // of "32" are gathered as 0, 3, 32.
        auto number = [&](const char16_t* name, uint32_t fallback) {
            const std::u16string v = inf.value(section, name);
            uint32_t x = 0;
            for (char16_t c : v)
                x = c >= u'0' && c <= u'9' ? x * 10 + uint32_t(c - u'0') : x;
            return v.empty() ? fallback : x;
        };
        write_string(key, u"ImagePath", u"\\SystemRoot\\System32\\drivers\\" + binary.substr(5), win::reg_expand_sz);
        write_dword(key, u"Type", number(u"ServiceType", 1));
        write_dword(key, u"Start", number(u"StartType", 3));
        write_dword(key, u"ErrorControl", number(u"ErrorControl", 1));
        const std::u16string display = inf.value(section, u"DisplayName");
        if (!display.empty())
            write_string(key, u"DisplayName", display);
        win::reg_close_key(key);
        log += "     svc: Added service " + narrow(service) + "\n";
    }
    // One component key per id: a reinstall replaces the earlier one.
    for (const auto& [instance, cid] : installed())
        if (win::same_text_nocase(cid, id))
            delete_tree(win::hkey_local_machine, std::u16string(class_key) + u"\\" + instance);
    win::hkey key = nullptr;
    if (win::reg_create_key_ex_w(win::hkey_local_machine, (std::u16string(class_key) + u"\\" + new_instance_name()).c_str(),
                                 0, nullptr, 0, win::key_all_access, nullptr, &key, nullptr) != 0)
        return fail("ndi: Cannot create the component key.");
    // ComponentId is what installed() matches on, and Service is the only link by which
    // unbind_component finds the service key and the driver file. Both must stay in step with
    // those readers.
    write_string(key, u"ComponentId", id);
    write_string(key, u"InfPath", published);
    write_string(key, u"InfSection", install);
    write_string(key, u"Service", service);
    win::reg_close_key(key);
    win::setupapi_log_write(win::setupapi_log::app, log + "<<<  [Exit status: SUCCESS]\n\n");
    return s_ok;
}

// Unbinds it: the component key, its service key and the service's driver file.
void unbind_component(std::u16string_view id)
{
    for (const auto& [instance, cid] : installed()) {
        if (!win::same_text_nocase(cid, id))
            continue;
        const std::u16string path = std::u16string(class_key) + u"\\" + instance;
        win::hkey key = nullptr;
        std::u16string service;
        if (win::reg_open_key_ex_w(win::hkey_local_machine, path.c_str(), 0, win::key_read, &key) == 0) {
            read_string(key, u"Service", service);
            win::reg_close_key(key);
        }
        // The name comes from the registry and is about to be appended to the services path, where
        // the whole subtree is deleted. Only a plain name is followed; otherwise just the
        // component key goes.
        if (win::bare_file_name(service)) {
            std::u16string image;
            if (win::reg_open_key_ex_w(win::hkey_local_machine, (services_key + service).c_str(), 0, win::key_read,
                                       &key) == 0) {
                read_string(key, u"ImagePath", image);
                win::reg_close_key(key);
            }
            // Keeps what follows the last backslash, or the whole text when there is none. The
            // file is then deleted from the drivers folder, whatever folder ImagePath named.
            const size_t slash = image.find_last_of(u'\\');
            const std::u16string file = image.substr(slash == std::u16string::npos ? 0 : slash + 1);
            char16_t windows[260];
            const uint32_t n = win::get_windows_directory_w(windows, 260);
            if (win::bare_file_name(file))
                win::delete_file_w((std::u16string(windows, n < 260 ? n : 0) + u"\\System32\\drivers\\" + file).c_str());
            delete_tree(win::hkey_local_machine, services_key + service);
        }
        delete_tree(win::hkey_local_machine, path);
        win::setupapi_log_write(win::setupapi_log::app,
                                ">>>  [NetCfg Uninstall - " + narrow(id) + "]\n<<<  [Exit status: SUCCESS]\n\n");
    }
}

// The machine-wide write lock: a lock file that holds its holder's text.
class write_lock {
public:
    ~write_lock() { release(); }
    // Must not be called while this object already holds the lock, since fd would be overwritten
    // and the old descriptor lost. acquire_write_lock checks held() first for that reason.
    bool try_take(std::u16string_view client)
    {
        const std::string path = (machine::root_path() / "objects" / "netcfg.lock").string();
        // O_CLOEXEC keeps the descriptor out of programs started with exec, which would otherwise
        // go on holding the lock after release. The file is not truncated at open, because at that
        // point it may still carry another holder's name.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return false;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            fd = -1;
            return false;
        }
        const std::string text = narrow(client);
        if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
            return true;   // held; only the holder's name is missing
        return true;
    }
    // The name is cleared before the close, while the lock is still held; afterwards the
    // truncation could wipe the next holder's name. Calling it again is harmless, as fd is then
    // -1.
    void release()
    {
        if (fd >= 0) {
            if (::ftruncate(fd, 0) != 0) {
                // the next holder rewrites the name
            }
            ::close(fd);
            fd = -1;
        }
    }
    bool held() const { return fd >= 0; }
    // Reads without taking the lock, so the text may be empty if the holder has just let go. At
    // most 256 bytes come back, and a failed read gives -1 and thus an empty string.
    static std::u16string holder()
    {
        const std::string path = (machine::root_path() / "objects" / "netcfg.lock").string();
        std::u16string out;
        const int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (f < 0)
            return out;
        char buf[256];
        const ssize_t n = ::read(f, buf, sizeof buf);
        ::close(f);
        for (ssize_t i = 0; i < n; ++i)
            out += char16_t(uint8_t(buf[i]));
        return out;
    }

private:
    int fd = -1;
};

// Carries only an id and holds no tie to the netcfg_object that made it. The count starts at 1 for
// the creator, and the private destructor leaves release() as the way to destroy it.
class component_object final : public inetcfg_component {
public:
    explicit component_object(std::u16string i) : id(std::move(i)) {}
    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        if (!(iid == iid_iunknown) && !(iid == iid_inetcfg_component))
            return e_nointerface;
        add_ref();
        *out = static_cast<inetcfg_component*>(this);
        return s_ok;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        const uint32_t n = --refs;
        if (n == 0)
            delete this;
        return n;
    }
    hresult get_id(char16_t** out) override
    {
        if (!out)
            return e_pointer;
        *out = task_text(id);
        return *out ? s_ok : e_outofmemory;
    }
    const std::u16string id;

private:
    ~component_object() = default;
    std::atomic<uint32_t> refs{1};
};

// One object answers for four interfaces and shares one reference count among them. IUnknown is
// always answered with the inetcfg base, since COM compares that pointer to tell whether two
// interfaces belong to the same object. The two class interfaces are offered only between
// initialize and uninitialize.
class netcfg_object final : public inetcfg, public inetcfg_lock, public inetcfg_class, public inetcfg_class_setup {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        if (iid == iid_iunknown || iid == iid_inetcfg)
            *out = static_cast<inetcfg*>(this);
        else if (iid == iid_inetcfg_lock)
            *out = static_cast<inetcfg_lock*>(this);
        else if (iid == iid_inetcfg_class && initialized)
            *out = static_cast<inetcfg_class*>(this);
        else if (iid == iid_inetcfg_class_setup && initialized)
            *out = static_cast<inetcfg_class_setup*>(this);
        else
            return e_nointerface;
        add_ref();
        return s_ok;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        const uint32_t n = --refs;
        if (n == 0)
            delete this;
        return n;
    }

    // INetCfg
    hresult initialize(void*) override
    {
        if (initialized)
            return netcfg_e_already_initialized;
        const hresult h = injected(netcfg_step::initialize);
        if (failed(h))
            return h;
        initialized = true;
        return h;
    }
    // Drops staged work that was not applied but leaves the write lock alone. The lock lasts until
    // release_write_lock or the destruction of the object, so one lock can span several initialize
    // rounds.
    hresult uninitialize() override
    {
        if (!initialized)
            return netcfg_e_not_initialized;
        staged.clear();
        initialized = false;
        return s_ok;
    }
    hresult apply() override
    {
        if (!initialized)
            return netcfg_e_not_initialized;
        if (!lock.held())
            return netcfg_e_no_write_lock;
        // An injected failure returns before the loop and leaves the staged list in place. An
        // injected success such as netcfg_s_reboot lets the work run and is returned at the end.
        const hresult h = injected(netcfg_step::apply);
        if (failed(h))
            return h;
        for (const auto& [id, install] : staged) {
            if (!install) {
                unbind_component(id);
                continue;
            }
            // The first failed bind ends the run and drops the rest of the list. Entries handled
            // before it remain applied.
            const hresult b = bind_component(id);
            if (failed(b)) {
                staged.clear();
                return b;
            }
        }
        staged.clear();
        return h;
    }
    hresult cancel() override
    {
        staged.clear();
        return s_ok;
    }
    hresult query_net_cfg_class(const guid* class_guid, const guid& iid, void** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        if (!initialized)
            return netcfg_e_not_initialized;
        if (!class_guid || !(*class_guid == guid_devclass_netservice))
            return e_invalidarg;
        if (iid == iid_inetcfg_class)
            *out = static_cast<inetcfg_class*>(this);
        else if (iid == iid_inetcfg_class_setup)
            *out = static_cast<inetcfg_class_setup*>(this);
        else
            return e_nointerface;
        add_ref();
        return s_ok;
    }

    // INetCfgLock
    hresult acquire_write_lock(uint32_t timeout_ms, const char16_t* client, char16_t** holder) override
    {
        if (holder)
            *holder = nullptr;
        // A repeated request succeeds at once; it neither takes an injected result nor changes the
        // stored name.
        if (lock.held())
            return s_ok;
        const hresult h = injected(netcfg_step::acquire_lock);
        if (failed(h))
            return h;
        // Polled in steps of 100 ms on the platform's clock, up to the time-out.
        for (uint32_t waited = 0;; waited += 100) {
            if (lock.try_take(client ? client : u""))
                return h;
            if (waited >= timeout_ms)
                break;
            win::sleep(100);
        }
        if (holder)
            *holder = task_text(write_lock::holder());
        return s_false;
    }
    hresult release_write_lock() override
    {
        lock.release();
        return s_ok;
    }
    hresult is_write_locked(char16_t** holder) override
    {
        if (holder)
            *holder = nullptr;
        // The probe opens the file on its own, so it is also refused when this very object holds
        // the lock, and the answer is then s_ok. When the probe succeeds it has the lock for a
        // moment and must give it back.
        write_lock probe;
        if (probe.try_take(u"")) {
            probe.release();
            return s_false;
        }
        if (holder)
            *holder = task_text(write_lock::holder());
        return s_ok;
    }

    // INetCfgClass
    hresult find_component(const char16_t* id, inetcfg_component** component) override
    {
        if (!component || !id)
            return e_pointer;
        *component = nullptr;
        const hresult h = injected(netcfg_step::find);
        if (failed(h))
            return h;
        bool present = false;
        for (const auto& [instance, cid] : installed())
            present = present || win::same_text_nocase(cid, id);
        // Staged entries override the registry, and the last one for the id wins. An install
        // followed by a removal therefore makes the component absent even before apply.
        for (const auto& [sid, install] : staged)
            if (win::same_text_nocase(sid, id))
                present = install;
        if (!present)
            return s_false;
        *component = new component_object(id);
        return h;
    }

    // INetCfgClassSetup
    hresult install(const char16_t* id, obo_token* obo, uint32_t, uint32_t, const char16_t*, const char16_t*,
                    inetcfg_component** component) override
    {
        if (component)
            *component = nullptr;
        if (!id || !obo)
            return e_pointer;
        if (!lock.held())
            return netcfg_e_no_write_lock;
        const hresult h = injected(netcfg_step::install);
        if (failed(h))
            return h;
        std::u16string published;
        win::inf_file inf;
        // Checks early that a published INF exists, so that an unknown id fails here and not at
        // apply. Nothing from the INF is kept.
        if (!find_published_inf(id, published, inf))
            return spapi_e_no_driver_selected;
        staged.emplace_back(id, true);
        if (component)
            *component = new component_object(id);
        return h;
    }
    hresult de_install(inetcfg_component* component, obo_token* obo, char16_t** refs_out) override
    {
        if (refs_out)
            *refs_out = nullptr;
        if (!component || !obo)
            return e_pointer;
        if (!lock.held())
            return netcfg_e_no_write_lock;
        const hresult h = injected(netcfg_step::deinstall);
        if (failed(h))
            return h;
        // The cast is unchecked, so the component must be one that find_component or install
        // returned. The id is copied, and the caller may release the component before apply.
        staged.emplace_back(static_cast<component_object*>(component)->id, false);
        return h;
    }

private:
    ~netcfg_object() = default;
    std::atomic<uint32_t> refs{1};
    bool initialized = false;
    write_lock lock;
    std::vector<std::pair<std::u16string, bool>> staged;   // id, install (else removal), in call order
};

// Has a single static instance, so the reference counts are constants and nothing is ever deleted.
class netcfg_factory final : public iclass_factory {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        if (!(iid == iid_iunknown) && !(iid == iid_iclass_factory))
            return e_nointerface;
        *out = static_cast<iclass_factory*>(this);
        return s_ok;
    }
    uint32_t add_ref() override { return 2; }   // lives as long as the process
    uint32_t release() override { return 1; }
    hresult create_instance(iunknown* outer, const guid& iid, void** out) override
    {
        if (!out)
            return e_pointer;
        *out = nullptr;
        if (outer)
            return class_e_noaggregation;
        const hresult h = injected(netcfg_step::create);
        if (failed(h))
            return h;
        // The new object starts with one reference, query_interface adds the caller's, and the
        // release drops the first. If the interface is refused, that release destroys the object.
        // The class interfaces are refused here, as the object is not initialized yet.
        auto* object = new netcfg_object;
        const hresult q = object->query_interface(iid, out);
        object->release();
        return q;
    }
    hresult lock_server(bool) override { return s_ok; }
};

bool register_factory()
{
    static netcfg_factory factory;
    uint32_t cookie = 0;
    return succeeded(co_register_class_object(clsid_cnetcfg, &factory, cookie));
}

// Its initializer runs the registration when the program's static objects are set up, so
// co_create_instance finds the class without an explicit call.
[[maybe_unused]] const bool factory_registered = register_factory();

}  // namespace

// Replaces whatever was still waiting for the step instead of adding to it; an empty list restores
// the normal behaviour.
void netcfg_inject(netcfg_step step, std::initializer_list<hresult> results)
{
    std::lock_guard guard(injection_lock);
    injections[step] = std::deque<hresult>(results);
}

void netcfg_clear_injections()
{
    std::lock_guard guard(injection_lock);
    injections.clear();
}

// Gives one entry per component key, including an empty string for a key without a readable
// ComponentId.
std::vector<std::u16string> netcfg_installed_components()
{
    std::vector<std::u16string> ids;
    for (const auto& [instance, id] : installed())
        ids.push_back(id);
    return ids;
}

}  // namespace com
