// virtual_library.cpp: the process's table of in-process libraries, and the
// load, look-up and free of their handles for module.cpp.
#include "platform/win32/module/virtual_library.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "platform/machine/text.h"
#include "platform/win32/module/system_libraries.h"
#include "platform/win32/module/virtual_library_table.h"

namespace win {
namespace {

// Keeps a process-wide registry of in-process libraries and gives out counted handles to them. A
// handle is the address of the library object, so look-up and free search the loaded table for it
// first and never dereference a pointer they do not find there. Adding and removing change the
// present table; a load copies the shared owner into the loaded table, which keeps a removed or
// replaced library alive until its last reference is freed. Both tables and the counts are used
// under one lock.
struct library {
    std::u16string path;
    std::vector<virtual_export> exports;
    uint32_t references = 0;
};

struct table {
    std::mutex lock;
    std::map<std::u16string, std::shared_ptr<library>> present;    // by folded path
    std::map<const library*, std::shared_ptr<library>> loaded;     // handles given out
};

table& libraries()
{
    static table* t = new table;   // outlives static objects that free libraries at exit
    return *t;
}

}  // namespace

void add_virtual_library(std::u16string_view path, std::vector<virtual_export> exports)
{
    auto lib = std::make_shared<library>();
    lib->path = std::u16string(path);
    lib->exports = std::move(exports);
    table& t = libraries();
    std::lock_guard guard(t.lock);
    // Old handles to a replaced library keep its old exports, while new loads get these.
    t.present[machine::fold_name(path)] = std::move(lib);
}

void add_virtual_library_exports(std::u16string_view path, const std::vector<virtual_export>& exports)
{
    table& t = libraries();
    std::lock_guard guard(t.lock);
    std::shared_ptr<library>& lib = t.present[machine::fold_name(path)];
    if (!lib) {
        lib = std::make_shared<library>();
        lib->path = std::u16string(path);
    }
    for (const virtual_export& e : exports) {
        auto same = [&](const virtual_export& x) { return x.name == e.name; };
        // A name the library already has keeps its first address.
        if (std::find_if(lib->exports.begin(), lib->exports.end(), same) == lib->exports.end())
            lib->exports.push_back(e);
    }
}

bool remove_virtual_library(std::u16string_view path)
{
    table& t = libraries();
    std::lock_guard guard(t.lock);
    return t.present.erase(machine::fold_name(path)) != 0;
}

uint32_t virtual_library_references(std::u16string_view path)
{
    table& t = libraries();
    std::lock_guard guard(t.lock);
    const std::u16string folded = machine::fold_name(path);
    uint32_t n = 0;
    // One path can have several loaded libraries: load, replace and load again leaves two with one
    // reference each, so 2.
    for (const auto& [p, lib] : t.loaded)
        if (machine::fold_name(lib->path) == folded) n += lib->references;
    return n;
}

std::u16string system_library_path(std::u16string_view name)
{
    return u"C:\\Windows\\System32\\" + std::u16string(name);
}

void* virtual_library_load(std::u16string_view path)
{
    // Must come before the lock: the mutex is not recursive, and the functions here that add
    // libraries take it themselves.
    add_system_libraries();   // present on every machine
    table& t = libraries();
    std::lock_guard guard(t.lock);
    auto it = t.present.find(machine::fold_name(path));
    if (it == t.present.end()) return nullptr;
    library* lib = it->second.get();
    ++lib->references;
    // A repeated load writes the same key, so a library has one entry however high its count.
    t.loaded[lib] = it->second;
    return lib;
}

bool virtual_library_find(void* module, const char* name, void*& address)
{
    table& t = libraries();
    std::lock_guard guard(t.lock);
    auto it = t.loaded.find(static_cast<const library*>(module));
    if (it == t.loaded.end()) return false;
    address = nullptr;
    // The loop runs to the end, so of two exports with one name the last wins.
    for (const virtual_export& e : it->second->exports)
        if (e.name == name) address = e.address;
    return true;
}

bool virtual_library_free(void* module)
{
    table& t = libraries();
    std::lock_guard guard(t.lock);
    auto it = t.loaded.find(static_cast<const library*>(module));
    if (it == t.loaded.end()) return false;
    // The last reference drops the entry, and with it the object when its path no longer holds it.
    if (--it->second->references == 0) t.loaded.erase(it);
    return true;
}

}  // namespace win
