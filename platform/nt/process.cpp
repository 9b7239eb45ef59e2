// process.cpp: process objects over /proc, the thread-to-process map of
// the I/O stand-in, and the loaded-module list.
#include "platform/nt/process.h"

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace nt {
namespace {

// Answers process and module queries from the host's /proc and from two tables kept in memory,
// each behind its own lock. Opening a process stores just its id behind a kernel handle; a later
// query turns the handle back into that id and reads /proc afresh. The thread table records which
// process a thread acts for, and the module table starts with three fixed entries that
// registration adds to. The variable-length queries report the size they need before they check
// the caller's buffer.
struct thread_map {
    std::mutex lock;
    std::map<kthread*, uint32_t> attached;
};
thread_map& threads()
{
    // Never freed, so that lookups still work in code that runs at exit.
    static thread_map* m = new thread_map;
    return *m;
}

// A type of its own lets the dynamic cast in reference_object_as turn down handles of other kinds
// of object.
class process_object final : public handle_object {
public:
    uint32_t id = 0;
};

std::filesystem::path proc_dir(uint32_t id)
{
    return std::filesystem::path("/proc") / std::to_string(id);
}

// The image path as the kernel names it.
bool image_file_name(uint32_t id, std::u16string& out)
{
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink(proc_dir(id) / "exe", ec);
    std::string host;
    if (!ec) {
        host = exe.string();
        machine::strip_deleted_mark(host);
    } else {
        std::ifstream comm(proc_dir(id) / "comm");   // kernel threads and processes of other users
        if (!std::getline(comm, host) || host.empty()) return false;
        // The slash makes a bare name such as kthreadd come out as \Device\Host\kthreadd.
        host = "/" + host;
    }
    std::string root = machine::root_path().string();
    std::string device = "\\Device\\Host";
    // A path counts as lying on a drive when one character and a slash follow the root: with root
    // /r, /r/c/x passes and becomes \Device\HarddiskVolume1\x. The size test comes first because
    // it keeps both indexes inside the string.
    if (host.size() > root.size() + 3 && host.compare(0, root.size(), root) == 0 && host[root.size()] == '/' &&
        host[root.size() + 2] == '/') {
        host = host.substr(root.size() + 2);   // "/c/x" without the drive letter
        device = "\\Device\\HarddiskVolume1";
    }
    for (char& c : host)
        if (c == '/') c = '\\';
    std::u16string wide;
    if (!machine::to_utf16(device + host, wide)) return false;
    out = std::move(wide);
    return true;
}

uint64_t parent_of(uint32_t id)
{
    std::ifstream stat(proc_dir(id) / "stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    // Searching from the end copes with such names: "42 (a) b) S 7" is cut after the second
    // parenthesis, leaving state S and parent 7.
    size_t close = line.rfind(')');   // the name may hold blanks and parentheses
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    uint64_t ppid = 0;
    rest >> state >> ppid;
    return ppid;
}

struct module_list {
    std::mutex lock;
    std::vector<rtl_process_module_information> modules;
    module_list()
    {
        static char images[3];   // stand-in image bases: distinct, never null
        add("\\SystemRoot\\system32\\ntoskrnl.exe", &images[0], 0x1000000);
        add("\\SystemRoot\\system32\\hal.dll", &images[1], 0x100000);
        add("\\SystemRoot\\System32\\win32k.sys", &images[2], 0x400000);
    }
    // Appends a record; the caller holds the lock, except in the constructor, where no other
    // thread can see the list yet.
    void add(std::string_view path, void* base, uint32_t size)
    {
        rtl_process_module_information m {};
        m.image_base = base;
        m.image_size = size;
        m.load_order_index = uint16_t(modules.size());
        m.init_order_index = m.load_order_index;
        m.load_count = 1;
        // A longer path is cut to leave the last byte alone, which the zeroed record keeps as the
        // terminating NUL.
        size_t n = std::min(path.size(), sizeof m.full_path_name - 1);
        std::memcpy(m.full_path_name, path.data(), n);
        size_t slash = path.substr(0, n).find_last_of('\\');
        // For \SystemRoot\system32\hal.dll the last backslash is at 20, so the file name starts at
        // 21.
        m.offset_to_file_name = uint16_t(slash == std::string_view::npos ? 0 : slash + 1);
        modules.push_back(m);
    }
};
module_list& loaded_modules()
{
    static module_list* m = new module_list;
    return *m;
}

}  // namespace

uint32_t thread_process_id(kthread* t)
{
    thread_map& m = threads();
    std::lock_guard<std::mutex> g(m.lock);
    auto it = m.attached.find(t);
    return it == m.attached.end() ? system_process_id : it->second;
}

void attach_thread_process(kthread* t, uint32_t process_id)
{
    thread_map& m = threads();
    std::lock_guard<std::mutex> g(m.lock);
    // The system process is the default for threads not in the map, so going back to it drops the
    // entry. The thread pointer serves purely as a key and is not dereferenced.
    if (process_id == system_process_id) m.attached.erase(t);
    else m.attached[t] = process_id;
}

status open_process(handle* out, uint32_t process_id)
{
    if (!out) return status::invalid_parameter;
    *out = nullptr;
    // With an error code, exists does not throw; a failed check reads as no such process.
    std::error_code ec;
    // Idle and System are the stand-in's own, whatever the host's ids are.
    if (process_id != idle_process_id && process_id != system_process_id &&
        !std::filesystem::exists(proc_dir(process_id), ec))
        return status::invalid_cid;
    auto p = std::make_shared<process_object>();
    p->id = process_id;
    *out = insert_handle(p);
    return *out ? status::success : status::insufficient_resources;
}

status query_information_process(handle process, process_information_class cls, void* buffer, uint32_t length,
                                 uint32_t* return_length)
{
    auto p = reference_object_as<process_object>(process);
    if (!p) return status::invalid_handle;
    if (cls == process_information_class::basic) {
        // Set before the length check, so a caller can ask for the size with a null buffer and
        // then call again.
        if (return_length) *return_length = sizeof(process_basic_information);
        if (length < sizeof(process_basic_information) || !buffer) return status::info_length_mismatch;
        process_basic_information info {};
        // Pending is the exit status NT reports for a process that has not exited.
        info.exit_status = int32_t(status::pending);
        info.unique_process_id = p->id;
        info.inherited_from_unique_process_id = parent_of(p->id);
        info.base_priority = 8;
        std::memcpy(buffer, &info, sizeof info);
        return status::success;
    }
    if (cls != process_information_class::image_file_name) return status::invalid_info_class;
    std::u16string name;
    if (!image_file_name(p->id, name)) name.clear();   // a process without an image file
    uint32_t need = uint32_t(sizeof(unicode_string) + name.size() * 2);
    if (return_length) *return_length = need;
    if (length < need || !buffer) return status::info_length_mismatch;
    auto* s = static_cast<unicode_string*>(buffer);
    // The text sits right behind the record in the caller's buffer and the record points at it, so
    // the result is valid just as long as that buffer stays in place. No NUL is added: readers
    // must go by the length.
    auto* text = reinterpret_cast<char16_t*>(s + 1);
    std::memcpy(text, name.data(), name.size() * 2);
    s->buffer = text;
    s->length = s->maximum_length = uint16_t(name.size() * 2);
    return status::success;
}

status query_system_information(uint32_t information_class, void* buffer, uint32_t length,
                                uint32_t* return_length)
{
    if (information_class != system_module_information) return status::invalid_info_class;
    module_list& m = loaded_modules();
    std::lock_guard<std::mutex> g(m.lock);
    // The records start at offset 8, after the 4-byte count, since the pointers in them need
    // 8-byte alignment. The lock is held from here through the copy, so size, count and records
    // describe the same list.
    uint32_t need = uint32_t(8 + m.modules.size() * sizeof(rtl_process_module_information));
    if (return_length) *return_length = need;
    if (length < need || !buffer) return status::info_length_mismatch;
    uint32_t count = uint32_t(m.modules.size());
    std::memcpy(buffer, &count, 4);
    if (count) std::memcpy(static_cast<char*>(buffer) + 8, m.modules.data(), count * sizeof(rtl_process_module_information));
    return status::success;
}

void register_system_module(std::string_view full_path, void* base, uint32_t size)
{
    module_list& m = loaded_modules();
    std::lock_guard<std::mutex> g(m.lock);
    m.add(full_path, base, size);
}

bool unregister_system_module(std::string_view full_path)
{
    module_list& m = loaded_modules();
    std::lock_guard<std::mutex> g(m.lock);
    for (auto it = m.modules.begin(); it != m.modules.end(); ++it) {
        // The stored path is compared up to its NUL and with regard to case; the first match goes,
        // and an equal entry behind it stays.
        if (full_path == it->full_path_name) {
            m.modules.erase(it);
            return true;
        }
    }
    return false;
}

// Names must match exactly, case included; a null name reads as empty and finds nothing. The
// caller has to cast the result back to the routine's own signature before calling it.
void* get_system_routine_address(const unicode_string* name)
{
    std::u16string_view n = view_of(name);
    if (n == u"ZwQueryInformationProcess") return reinterpret_cast<void*>(&query_information_process);
    if (n == u"ZwQuerySystemInformation") return reinterpret_cast<void*>(&query_system_information);
    return nullptr;
}

}  // namespace nt
