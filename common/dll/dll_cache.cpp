// dll_cache.cpp: loading, counting and freeing run-time libraries, and the
// folders a bare library name is looked for in.
#include "common/dll/dll_cache.h"

#if !KORVALUNE_KERNEL
#include <set>

#include "common/strutil/path.h"
#include "common/text/convert.h"
#include "platform/win32/file/folders.h"

namespace cl {
namespace {

char rot13(char c)
{
    if (c >= 'a' && c <= 'z') return char('a' + (c - 'a' + 13) % 26);
    if (c >= 'A' && c <= 'Z') return char('A' + (c - 'A' + 13) % 26);
    return c;
}

using folder_query = uint32_t (*)(char16_t*, uint32_t);

std::u16string cached_folder(std::mutex& lock, std::u16string& cache, folder_query query)
{
    std::lock_guard guard(lock);
    if (cache.empty()) {
        char16_t buffer[261];
        const uint32_t n = query(buffer, 261);
        if (n == 0 || n >= 261) return {};   // refused, or too long for the buffer
        cache.assign(buffer, std::min<uint32_t>(n, 260));
        add_backslash(cache);
    }
    return cache;
}

// The static records alive in the process. Never destroyed, as the cache:
// records that end at exit still unregister.
struct static_records {
    std::mutex lock;   // taken before a record's lock, which is taken before the cache's
    std::set<static_dll_func*> records;
};

static_records& process_static_records()
{
    static static_records* records = new static_records;
    return *records;
}

}  // namespace

dll_cache& process_dll_cache()
{
    static dll_cache* cache = new dll_cache;
    return *cache;
}

std::string unscramble_name(std::string_view name)
{
    if (name.empty() || name[0] != '.') return std::string(name);
    std::string plain;
    for (char c : name.substr(1)) plain += rot13(c);
    return plain;
}

std::u16string unscramble_name_w(std::u16string_view name)
{
    if (name.empty() || name[0] != u'.') return std::u16string(name);
    return to_wide(unscramble_name(to_multibyte(std::u16string(name))));
}

std::u16string system_dir()
{
    static std::mutex lock;
    static std::u16string cache;
    return cached_folder(lock, cache, win::get_system_directory_w);
}

std::u16string windows_dir()
{
    static std::mutex lock;
    static std::u16string cache;
    return cached_folder(lock, cache, win::get_windows_directory_w);
}

win::hmodule dll_cache_load(dll_cache&, std::u16string_view library)
{
    if (library.find(u'\\') != std::u16string_view::npos)
        return win::load_library_w(std::u16string(library).c_str());
    const std::u16string name = unscramble_name_w(library);
    for (const std::u16string& dir : {system_dir(), windows_dir()}) {
        if (dir.empty()) continue;
        if (win::hmodule m = win::load_library_w((dir + name).c_str())) return m;
    }
    return nullptr;
}

void* dll_cache_get_proc(dll_cache& cache, std::u16string_view library, const char* procedure,
                         bool release_on_failure)
{
    win::hmodule module;
    {
        std::lock_guard guard(cache.lock);
        auto it = cache.entries.find(std::u16string(library));
        if (it == cache.entries.end()) {
            // Loaded under the lock so that concurrent first bindings load once;
            // a failed load is remembered while references to it are held.
            dll_cache::entry e;
            e.module = dll_cache_load(cache, library);
            it = cache.entries.emplace(std::u16string(library), e).first;
        }
        ++it->second.references;
        module = it->second.module;
    }
    // The reference just taken keeps the module loaded outside the lock.
    void* address =
        module ? win::get_proc_address(module, unscramble_name(procedure ? procedure : "").c_str()) : nullptr;
    // A failed load is given back as well: an unbound record holds nothing
    // and would never release it, so the failure would stay for the process.
    if (!address && release_on_failure) dll_cache_release(cache, library);
    return address;
}

void dll_cache_release(dll_cache& cache, std::u16string_view library)
{
    std::lock_guard guard(cache.lock);
    auto it = cache.entries.find(std::u16string(library));
    if (it == cache.entries.end()) return;
    if (--it->second.references == 0) {
        if (it->second.module) win::free_library(it->second.module);
        cache.entries.erase(it);
    }
}

dll_func::dll_func(std::u16string library_name, std::string procedure_name)
    : library(std::move(library_name)), procedure(std::move(procedure_name))
{
    function = dll_cache_get_proc(process_dll_cache(), library, procedure.c_str(), true);
}

bool dll_func::bind(std::u16string library_name, std::string procedure_name)
{
    dll_func_release(*this);
    library = std::move(library_name);
    procedure = std::move(procedure_name);
    function = dll_cache_get_proc(process_dll_cache(), library, procedure.c_str(), true);
    return function != nullptr;
}

dll_func::~dll_func()
{
    dll_func_release(*this);
}

void dll_func_release(dll_func& f)
{
    if (f.function) {
        dll_cache_release(process_dll_cache(), f.library);
        f.function = nullptr;
    }
    f.library.clear();
    f.procedure.clear();
}

static_dll_func::static_dll_func(std::u16string library_name, std::string procedure_name)
    : library(std::move(library_name)), procedure(std::move(procedure_name))
{
    static_records& r = process_static_records();
    std::lock_guard guard(r.lock);
    r.records.insert(this);
}

static_dll_func::~static_dll_func()
{
    {
        static_records& r = process_static_records();
        std::lock_guard guard(r.lock);
        r.records.erase(this);
    }
    release();
}

void* static_dll_func::get() const
{
    std::lock_guard guard(lock);
    if (!attempted) {
        attempted = true;
        record.bind(library, procedure);
    }
    return record.function;
}

void static_dll_func::release()
{
    std::lock_guard guard(lock);
    dll_func_release(record);
    attempted = false;
}

void release_static_dll_funcs()
{
    static_records& r = process_static_records();
    std::lock_guard guard(r.lock);
    for (static_dll_func* f : r.records) f->release();
}

}  // namespace cl
#endif
