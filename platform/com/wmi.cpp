// wmi.cpp: class objects with their properties and values, the namespace
// repository, the namespace services, the locator and the recording MOF
// compiler.
#include "platform/com/wmi.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

namespace com {

namespace {

char16_t fold(char16_t u) { return u >= u'A' && u <= u'Z' ? char16_t(u - u'A' + u'a') : u; }
// Lower-cases A to Z only and leaves other characters as they are. Repository keys are kept in
// this form, so a name has to be folded before it is looked up.
std::u16string folded(std::u16string_view text)
{
    std::u16string out(text);
    std::transform(out.begin(), out.end(), out.begin(), fold);
    return out;
}

// Reference counting shared by the stand-in's objects; the object is
// deleted with its last reference.
template <typename Interface>
struct counted : Interface {
    // Starts at 1, the creator's own reference; an object from new is handed over or released
    // without an add_ref first.
    std::atomic<uint32_t> refs{1};
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        // The new count is kept in a local, as the member is gone after delete this. Since the
        // decrement is atomic, just one thread sees 0.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }
    // The shared query_interface: it knows iunknown and one interface of the object's own. A
    // successful answer carries a new reference, a refused one sets the output to null.
    hresult answer(const guid& iid, const guid& own, void** out)
    {
        if (out == nullptr) return e_pointer;
        if (iid == iid_iunknown || iid == own) {
            *out = static_cast<Interface*>(this);
            add_ref();
            return s_ok;
        }
        *out = nullptr;
        return e_nointerface;
    }
    // Virtual so that delete this in release also runs the destructor of the derived class, such
    // as the one of class_object that frees its values.
    virtual ~counted() = default;
};

// A class definition or an instance of one. properties holds names and declared types, values the
// current contents, and an index means the same entry in both; properties doesn't change after
// construction.
class class_object final : public counted<iwbem_class_object> {
public:
    // The parameter has been moved from by the time values is sized, so the count is taken from
    // this->properties, the member.
    class_object(std::u16string name, std::vector<wmi_property> properties, bool instance)
        : name(std::move(name)), properties(std::move(properties)), values(this->properties.size()), instance(instance)
    {
        for (variant& v : values)
            v.vt = vt_null;
    }
    ~class_object() override
    {
        // variant has no destructor, so strings and object references held in values are given up
        // here.
        for (variant& v : values)
            variant_clear(&v);
    }

    hresult query_interface(const guid& iid, void** out) override { return answer(iid, iid_iwbem_class_object, out); }

    hresult get(const char16_t* property, int32_t, variant* value, cimtype* type, int32_t* flavor) override
    {
        if (property == nullptr) return wbem_e_invalid_parameter;
        if (flavor) *flavor = 0;
        if (std::u16string_view(property) == u"__CLASS") {
            if (type) *type = cim_string;
            if (value) *value = variant_of_text(name);
            return s_ok;
        }
        const int k = index_of(property);
        if (k < 0) return wbem_e_not_found;
        if (type) *type = properties[size_t(k)].second;
        if (value) {
            // The caller's variant may be uninitialised, and variant_copy clears its destination;
            // without this it could free a garbage pointer.
            variant_init(value);
            return variant_copy(value, &values[size_t(k)]);
        }
        return s_ok;
    }

    hresult put(const char16_t* property, int32_t, variant* value, cimtype) override
    {
        if (property == nullptr) return wbem_e_invalid_parameter;
        const int k = index_of(property);
        if (k < 0) return wbem_e_not_found;
        if (value == nullptr) return variant_clear(&values[size_t(k)]);
        return variant_copy(&values[size_t(k)], value);
    }

    hresult begin_enumeration(int32_t) override
    {
        cursor = 0;
        return s_ok;
    }

    // "__CLASS" first, then the properties in their order.
    hresult next(int32_t, bstr* property, variant* value, cimtype* type, int32_t* flavor) override
    {
        // cursor 0 stands for __CLASS and k for properties[k - 1]. With two properties, 0, 1 and 2
        // give results and 3 is the end.
        if (cursor > properties.size()) return wbem_s_no_more_data;
        const std::u16string current = cursor == 0 ? u"__CLASS" : properties[cursor - 1].first;
        ++cursor;
        // The caller frees this name with sys_free_string.
        if (property) *property = sys_alloc_string_len(current.data(), uint32_t(current.size()));
        return get(current.c_str(), 0, value, type, flavor);
    }

    hresult end_enumeration() override
    {
        cursor = properties.size() + 1;
        return s_ok;
    }

    hresult spawn_instance(int32_t, iwbem_class_object** out) override
    {
        if (out == nullptr) return wbem_e_invalid_parameter;
        if (instance) {
            *out = nullptr;
            return wbem_e_invalid_parameter;
        }
        *out = new class_object(name, properties, true);
        return s_ok;
    }

    const std::u16string name;

private:
    // Compares without regard to case; with duplicate names the first one wins. -1 means no such
    // property.
    int index_of(std::u16string_view property) const
    {
        for (size_t i = 0; i < properties.size(); ++i)
            if (folded(properties[i].first) == folded(property)) return int(i);
        return -1;
    }

    // Must stay declared before values: members are initialised in this order, and the constructor
    // sizes values from properties.
    std::vector<wmi_property> properties;
    std::vector<variant> values;
    bool instance;
    size_t cursor = 0;
};

// lock guards namespaces; the map owns one reference to each definition, so a definition still
// held elsewhere outlives its removal. clear_all takes no lock itself; wmi_clear holds it around
// the call.
struct repository {
    std::mutex lock;
    // folded namespace path -> folded class name -> definition (one reference)
    std::map<std::u16string, std::map<std::u16string, class_object*>> namespaces{{u"root", {}}};

    ~repository() { clear_all(); }
    void clear_all()
    {
        for (auto& [ns, classes] : namespaces)
            for (auto& [n, c] : classes)
                c->release();
        namespaces.clear();
    }
};

repository& repo()
{
    static repository r;
    return r;
}

// A namespace's services: its class definitions by name, and deleting them.
class namespace_services final : public counted<wbem_services_base> {
public:
    // path must already be folded, since the methods look it up as it is; connect_server sees to
    // that.
    explicit namespace_services(std::u16string path) : path(std::move(path)) {}
    hresult query_interface(const guid& iid, void** out) override { return answer(iid, iid_iwbem_services, out); }

    hresult get_object(const char16_t* object_path, int32_t, iwbem_context*, iwbem_class_object** out,
                       void**) override
    {
        if (object_path == nullptr || out == nullptr) return wbem_e_invalid_parameter;
        *out = nullptr;
        std::lock_guard guard(repo().lock);
        // Looked up anew at each call, because wmi_clear may have dropped the namespace since
        // connect_server.
        auto ns = repo().namespaces.find(path);
        if (ns == repo().namespaces.end()) return wbem_e_invalid_namespace;
        auto c = ns->second.find(folded(object_path));
        if (c == ns->second.end()) return wbem_e_not_found;
        // Taken while the lock is held; after it, a delete_class on another thread could release
        // the last reference before the caller has one.
        c->second->add_ref();
        *out = c->second;
        return s_ok;
    }

    hresult delete_class(const char16_t* class_name, int32_t, iwbem_context*, void**) override
    {
        if (class_name == nullptr) return wbem_e_invalid_parameter;
        // The definition leaves the map under the lock but is released after it, as the last
        // release runs a destructor that can release further objects.
        class_object* gone = nullptr;
        {
            std::lock_guard guard(repo().lock);
            auto ns = repo().namespaces.find(path);
            if (ns == repo().namespaces.end()) return wbem_e_invalid_namespace;
            auto c = ns->second.find(folded(class_name));
            if (c == ns->second.end()) return wbem_e_not_found;
            gone = c->second;
            ns->second.erase(c);
        }
        gone->release();
        return s_ok;
    }

private:
    std::u16string path;
};

class locator final : public counted<iwbem_locator> {
public:
    hresult query_interface(const guid& iid, void** out) override { return answer(iid, iid_iwbem_locator, out); }
    hresult connect_server(const char16_t* resource, const char16_t*, const char16_t*, const char16_t*, int32_t,
                           const char16_t*, iwbem_context*, iwbem_services** ns) override
    {
        if (resource == nullptr || ns == nullptr) return wbem_e_invalid_parameter;
        // Folding comes first, then the prefix goes: "\\.\ROOT\CIMV2" becomes "root\cimv2", the
        // form of the repository's keys.
        std::u16string path = folded(resource);
        // A local machine prefix names this machine.
        for (std::u16string_view local : {u"\\\\.\\", u"//./"})
            if (path.compare(0, local.size(), local) == 0) path.erase(0, local.size());
        {
            std::lock_guard guard(repo().lock);
            if (repo().namespaces.find(path) == repo().namespaces.end()) return wbem_e_invalid_namespace;
        }
        *ns = new namespace_services(path);
        return s_ok;
    }
};

std::mutex mof_lock;
std::string mof_last;
uint32_t mof_count = 0;

class mof_compiler final : public counted<imof_compiler> {
public:
    hresult query_interface(const guid& iid, void** out) override { return answer(iid, iid_imof_compiler, out); }
    hresult compile_buffer(int32_t size, const uint8_t* buffer, const char16_t*, const char16_t*, const char16_t*,
                           const char16_t*, int32_t, int32_t, int32_t, wbem_compile_status_info* info) override
    {
        // Size 0 with a buffer is accepted: it records an empty text and still counts as a call. A
        // refused call changes neither the text nor the count.
        if (buffer == nullptr || size < 0) return wbem_e_invalid_parameter;
        {
            std::lock_guard guard(mof_lock);
            // Nothing is compiled. The bytes are copied by length, so NULs are kept and the caller
            // may free the buffer afterwards.
            mof_last.assign(reinterpret_cast<const char*>(buffer), size_t(size));
            ++mof_count;
        }
        if (info) *info = wbem_compile_status_info{};
        return s_ok;
    }
};

// A factory of one object kind; static, so its count never ends it.
template <typename Object>
class builtin_factory final : public iclass_factory {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (out == nullptr) return e_pointer;
        if (iid == iid_iunknown || iid == iid_iclass_factory) {
            *out = static_cast<iclass_factory*>(this);
            return s_ok;
        }
        *out = nullptr;
        return e_nointerface;
    }
    uint32_t add_ref() override { return 2; }
    uint32_t release() override { return 1; }
    hresult create_instance(iunknown* outer, const guid& iid, void** out) override
    {
        if (out == nullptr) return e_pointer;
        *out = nullptr;
        if (outer) return class_e_noaggregation;
        auto* object = new Object;
        // The object starts with count 1. A successful query makes it 2 and the release leaves 1
        // for the caller; after a failed query the release brings 0 and deletes the object, so no
        // separate cleanup is needed.
        const hresult h = object->query_interface(iid, out);
        object->release();
        return h;
    }
    hresult lock_server(bool) override { return s_ok; }
};

}  // namespace

// These defaults ignore their arguments and write to no output, so a caller has to look at the
// result before reading one.
hresult wbem_services_base::open_namespace(const char16_t*, int32_t, iwbem_context*, iwbem_services**, void**) { return wbem_e_not_available; }
hresult wbem_services_base::cancel_async_call(iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::query_object_sink(int32_t, iwbem_object_sink**) { return wbem_e_not_available; }
hresult wbem_services_base::get_object(const char16_t*, int32_t, iwbem_context*, iwbem_class_object**, void**) { return wbem_e_not_available; }
hresult wbem_services_base::get_object_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::put_class(iwbem_class_object*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::put_class_async(iwbem_class_object*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::delete_class(const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::delete_class_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::create_class_enum(const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::create_class_enum_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::put_instance(iwbem_class_object*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::put_instance_async(iwbem_class_object*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::delete_instance(const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::delete_instance_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::create_instance_enum(const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::create_instance_enum_async(const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::exec_query(const char16_t*, const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::exec_query_async(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::exec_notification_query(const char16_t*, const char16_t*, int32_t, iwbem_context*, void**) { return wbem_e_not_available; }
hresult wbem_services_base::exec_notification_query_async(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_object_sink*) { return wbem_e_not_available; }
hresult wbem_services_base::exec_method(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_class_object*, iwbem_class_object**, void**) { return wbem_e_not_available; }
hresult wbem_services_base::exec_method_async(const char16_t*, const char16_t*, int32_t, iwbem_context*, iwbem_class_object*, iwbem_object_sink*) { return wbem_e_not_available; }

// Adds or replaces a definition, creating the namespace if it is new. The replaced one loses just
// the repository's reference, so clients that got it from get_object can go on using it.
void wmi_define_class(std::u16string_view ns, std::u16string_view class_name, std::vector<wmi_property> properties)
{
    auto* definition = new class_object(std::u16string(class_name), std::move(properties), false);
    class_object* replaced = nullptr;
    {
        std::lock_guard guard(repo().lock);
        class_object*& slot = repo().namespaces[folded(ns)][folded(class_name)];
        replaced = slot;
        slot = definition;
    }
    if (replaced) replaced->release();
}

void wmi_add_namespace(std::u16string_view ns)
{
    std::lock_guard guard(repo().lock);
    // operator[] adds an empty namespace when there is none and leaves an existing one with its
    // classes.
    repo().namespaces[folded(ns)];
}

bool wmi_namespace_exists(std::u16string_view ns)
{
    std::lock_guard guard(repo().lock);
    return repo().namespaces.count(folded(ns)) != 0;
}

// Names keep the spelling they were defined with but come in the order of the folded keys. An
// unknown namespace gives an empty list.
std::vector<std::u16string> wmi_class_names(std::u16string_view ns)
{
    std::vector<std::u16string> names;
    std::lock_guard guard(repo().lock);
    auto it = repo().namespaces.find(folded(ns));
    if (it != repo().namespaces.end())
        for (const auto& [key, c] : it->second)
            names.push_back(c->name);
    return names;
}

void wmi_clear()
{
    std::lock_guard guard(repo().lock);
    repo().clear_all();
    // clear_all removes root too; it is put back so the repository is as it was at the start.
    // Services connected to another namespace then answer wbem_e_invalid_namespace from get_object
    // and delete_class until it is added again.
    repo().namespaces[u"root"];
}

// Not entered in the repository: the caller holds the one reference and ends it with release.
iwbem_class_object* wmi_new_class_object(std::u16string_view class_name, std::vector<wmi_property> properties)
{
    return new class_object(std::u16string(class_name), std::move(properties), false);
}

// The copy is made while the lock is held, so a later compile_buffer doesn't change what the
// caller got.
std::string mof_compiler_last_buffer()
{
    std::lock_guard guard(mof_lock);
    return mof_last;
}

uint32_t mof_compiler_calls()
{
    std::lock_guard guard(mof_lock);
    return mof_count;
}

// The pointer is to a static factory, made once and shared by callers; create_instance on it makes
// a new object each time. Null means the class id isn't built in.
iclass_factory* builtin_class_factory(const guid& clsid)
{
    static builtin_factory<locator> locators;
    static builtin_factory<mof_compiler> compilers;
    if (clsid == clsid_wbem_locator) return &locators;
    if (clsid == clsid_mof_compiler) return &compilers;
    return nullptr;
}

}  // namespace com
