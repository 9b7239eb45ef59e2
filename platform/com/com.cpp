// com.cpp: GUID text, the per-thread initialisation count and the table of
// registered in-process class objects.
#include "platform/com/com.h"

#include <dlfcn.h>

#include <functional>
#include <mutex>
#include <vector>

#include "platform/com/class_table.h"
#include "platform/com/wmi.h"

namespace com {
namespace {
thread_local uint32_t init_count = 0;
thread_local bool apartment_threaded = false;
}  // namespace
}  // namespace com

// Every module of a process shares one COM runtime on the home platform; a
// library loaded by name (velkond) links a copy of this stand-in of its own.
// A program that exports this count (kez does) makes its initialisation of
// a thread count in such a library too, as the caller of an export that
// needs COM expects.
extern "C" __attribute__((visibility("default"))) uint32_t korvalune_com_thread_init_count();
extern "C" uint32_t korvalune_com_thread_init_count()
{
    return com::init_count;
}

namespace com {

namespace {

constexpr char16_t upper_hex[] = u"0123456789ABCDEF";

char16_t* put_hex(char16_t* out, uint32_t v, int digits)
{
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
        *out++ = upper_hex[(v >> shift) & 0xF];
    return out;
}

int hex_value(char16_t u)
{
    if (u >= u'0' && u <= u'9') return u - u'0';
    if (u >= u'A' && u <= u'F') return u - u'A' + 10;
    if (u >= u'a' && u <= u'f') return u - u'a' + 10;
    return -1;
}

struct class_entry {
    uint32_t cookie;
    guid clsid;
    iclass_factory* factory;
    uint32_t context;
    std::function<void()> on_revoke;
};

std::mutex table_lock;
std::vector<class_entry>& class_table()
{
    static std::vector<class_entry> table;
    return table;
}
uint32_t next_cookie = 1;

}  // namespace

int string_from_guid2(const guid& g, char16_t* out, int size)
{
    if (out == nullptr || size < 39) return 0;
    char16_t* p = out;
    *p++ = u'{';
    p = put_hex(p, g.data1, 8);
    *p++ = u'-';
    p = put_hex(p, g.data2, 4);
    *p++ = u'-';
    p = put_hex(p, g.data3, 4);
    *p++ = u'-';
    for (int i = 0; i < 8; ++i) {
        if (i == 2) *p++ = u'-';
        p = put_hex(p, g.data4[i], 2);
    }
    *p++ = u'}';
    *p = u'\0';
    return 39;
}

std::u16string guid_text(const guid& g)
{
    char16_t buffer[39];
    string_from_guid2(g, buffer, 39);
    return std::u16string(buffer, 38);
}

bool guid_from_text(std::u16string_view text, guid& g)
{
    // Positions of the dashes and digits in "{8-4-4-4-12}".
    if (text.size() != 38 || text.front() != u'{' || text.back() != u'}') return false;
    uint64_t parts[5] = {};
    const int lengths[5] = {8, 4, 4, 4, 12};
    size_t pos = 1;
    for (int k = 0; k < 5; ++k) {
        for (int i = 0; i < lengths[k]; ++i) {
            const int d = hex_value(text[pos++]);
            if (d < 0) return false;
            parts[k] = parts[k] * 16 + uint64_t(d);
        }
        if (k < 4 && text[pos++] != u'-') return false;
    }
    g.data1 = uint32_t(parts[0]);
    g.data2 = uint16_t(parts[1]);
    g.data3 = uint16_t(parts[2]);
    g.data4[0] = uint8_t(parts[3] >> 8);
    g.data4[1] = uint8_t(parts[3]);
    for (int i = 0; i < 6; ++i)
        g.data4[2 + i] = uint8_t(parts[4] >> (8 * (5 - i)));
    return true;
}

hresult co_initialize_ex(void*, uint32_t flags)
{
    if (init_count == 0) apartment_threaded = (flags & coinit_apartmentthreaded) != 0;
    return init_count++ == 0 ? s_ok : s_false;
}

void co_uninitialize()
{
    if (init_count > 0) --init_count;
    if (init_count == 0) apartment_threaded = false;
}

bool co_apartment_threaded() { return init_count > 0 && apartment_threaded; }

namespace {

using thread_count_fn = uint32_t();

// The program's own count for this thread, when the program exports it.
thread_count_fn* program_count()
{
    static thread_count_fn* const found = [] {
        void* symbol = ::dlsym(RTLD_DEFAULT, "korvalune_com_thread_init_count");
        return symbol == reinterpret_cast<void*>(&korvalune_com_thread_init_count)
                   ? nullptr
                   : reinterpret_cast<thread_count_fn*>(symbol);
    }();
    return found;
}

}  // namespace

bool co_initialized()
{
    if (init_count > 0)
        return true;
    thread_count_fn* program = program_count();
    return program && program() > 0;
}

hresult co_register_class_object(const guid& clsid, iclass_factory* factory, uint32_t& cookie)
{
    return detail::add_class_entry(clsid, factory, clsctx_inproc_server, nullptr, cookie);
}

hresult detail::add_class_entry(const guid& clsid, iclass_factory* factory, uint32_t context,
                                std::function<void()> on_revoke, uint32_t& cookie)
{
    if (factory == nullptr) return e_invalidarg;
    factory->add_ref();
    std::lock_guard guard(table_lock);
    cookie = next_cookie++;
    class_table().push_back({cookie, clsid, factory, context, std::move(on_revoke)});
    return s_ok;
}

hresult co_revoke_class_object(uint32_t cookie)
{
    iclass_factory* factory = nullptr;
    std::function<void()> on_revoke;
    {
        std::lock_guard guard(table_lock);
        auto& table = class_table();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->cookie == cookie) {
                factory = it->factory;
                on_revoke = std::move(it->on_revoke);
                table.erase(it);
                break;
            }
        }
    }
    if (factory == nullptr) return e_invalidarg;
    if (on_revoke) on_revoke();
    factory->release();
    return s_ok;
}

hresult co_create_instance(const guid& clsid, iunknown* outer, uint32_t context, const guid& iid, void** out)
{
    if (out == nullptr) return e_pointer;
    *out = nullptr;
    if (!co_initialized()) return co_e_notinitialized;
    iclass_factory* factory = nullptr;
    {
        // A class object of this process serves the contexts it was
        // registered for, a local server's in its own process too.
        std::lock_guard guard(table_lock);
        for (const class_entry& e : class_table()) {
            if (e.clsid == clsid && (e.context & context) != 0) {
                factory = e.factory;
                factory->add_ref();
                break;
            }
        }
    }
    if (factory == nullptr && (context & clsctx_inproc_server) != 0) {
        // The system's own servers (the WMI locator, the MOF compiler).
        factory = builtin_class_factory(clsid);
        if (factory) factory->add_ref();
    }
    if (factory == nullptr) {
        if (context & clsctx_local_server) return detail::create_local_instance(clsid, iid, out);
        return regdb_e_classnotreg;
    }
    const hresult h = factory->create_instance(outer, iid, out);
    factory->release();
    return h;
}

hresult co_impersonate_client() { return rpc_e_no_context; }
hresult co_revert_to_self() { return s_ok; }

hresult co_set_proxy_blanket(iunknown* proxy, uint32_t, uint32_t, const char16_t*, uint32_t, uint32_t, void*, uint32_t)
{
    return proxy == nullptr ? e_invalidarg : s_ok;
}

}  // namespace com
