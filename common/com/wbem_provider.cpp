// wbem_provider.cpp: the provider object's interfaces, its initialisation
// from WMI's namespace, and the requests it serves: enumeration, one object
// by path, and storing an instance, each through the row source.
#include "common/com/wbem_provider.h"

#if !KORVALUNE_KERNEL
#include "common/security/impersonation.h"

namespace cl {

namespace {

// The row source's empty answer when the provider has none.
const std::vector<com::variant> no_rows;

// Spawns an instance of the definition and puts the values of one row.
com::iwbem_class_object* make_instance(com::iwbem_class_object* definition, const std::vector<wbem_property>& props,
                                       const com::variant* row)
{
    com::iwbem_class_object* instance = nullptr;
    if (com::failed(definition->spawn_instance(0, &instance)) || instance == nullptr) return nullptr;
    // Reads props.size() values through a bare pointer, so the caller must have checked that the
    // row is that long.
    for (size_t i = 0; i < props.size(); ++i)
        wbem_put_value(instance, props[i].name, props[i].type, row[i]);
    return instance;
}

}  // namespace

void wbem_put_value(com::iwbem_class_object* instance, const std::u16string& name, uint32_t type,
                    const com::variant& value)
{
    // For a key of type 0x80000013 this leaves 19, which selects VT_I4; 0x80000015 leaves 21,
    // which is passed as text.
    const uint32_t cim = type & ~wbem_key_property;
    com::variant converted;
    // WMI takes uint32 as VT_I4 and uint64 as text.
    com::variant_change_type(&converted, &value, 0, cim == uint32_t(com::cim_uint32) ? com::vt_i4 : com::vt_bstr);
    instance->put(name.c_str(), 0, &converted, 0);
    // The converted value may own a BSTR, so it is cleared here. The caller's value is only read.
    com::variant_clear(&converted);
}

wbem_provider::wbem_provider() = default;

// Private, so only release() gets here. The registrar is unregistered before its reference is
// dropped, and the namespace goes last. The row source is left alone because the provider does not
// own it.
wbem_provider::~wbem_provider()
{
    for (auto& [name, entry] : classes)
        if (entry.definition) entry.definition->release();
    classes.clear();
    if (registrar) {
        registrar->unregister();
        registrar->release();
    }
    if (ns) ns->release();
}

// The parts are members of this object and share its count, so a single add_ref serves whichever
// pointer was handed out. IUnknown yields the same address even when asked through a part, as
// COM's identity rule demands. The casts matter because each interface lies at its own address and
// void** carries no type.
com::hresult wbem_provider::query_interface(const com::guid& iid, void** out)
{
    if (out == nullptr) return com::e_pointer;
    if (iid == com::iid_iunknown || iid == com::iid_iwbem_services) {
        *out = static_cast<com::iwbem_services*>(this);
    } else if (iid == com::iid_iwbem_property_provider) {
        *out = static_cast<com::iwbem_property_provider*>(&property_provider);
    } else if (iid == com::iid_iwbem_provider_init) {
        *out = static_cast<com::iwbem_provider_init*>(&provider_init);
    } else if (iid == com::iid_iwbem_shutdown) {
        *out = static_cast<com::iwbem_shutdown*>(&shutdown_handler);
    } else {
        *out = nullptr;
        return com::e_nointerface;
    }
    add_ref();
    return com::s_ok;
}

uint32_t wbem_provider::add_ref() { return ++refs; }

uint32_t wbem_provider::release()
{
    // The new count is kept in a local: after the delete no member may be read, and another thread
    // may change the count at any time.
    const uint32_t left = --refs;
    if (left == 0) delete this;
    return left;
}

com::hresult wbem_provider::property_part::get_property(int32_t, const char16_t*, const char16_t*, const char16_t*,
                                                        const char16_t*, com::variant*)
{
    return com::wbem_e_not_available;
}

com::hresult wbem_provider::property_part::put_property(int32_t, const char16_t*, const char16_t*, const char16_t*,
                                                        const char16_t*, const com::variant*)
{
    return com::wbem_e_not_available;
}

com::hresult wbem_provider::put_class_async(com::iwbem_class_object*, int32_t, com::iwbem_context*,
                                            com::iwbem_object_sink*)
{
    return com::wbem_e_not_found;
}

com::hresult wbem_provider::create_class_enum_async(const char16_t*, int32_t, com::iwbem_context*,
                                                    com::iwbem_object_sink*)
{
    return com::wbem_e_not_found;
}

com::hresult wbem_provider::exec_query(const char16_t*, const char16_t*, int32_t, com::iwbem_context*, void**)
{
    // The registration declares no query support, so WMI enumerates the instances and filters them
    // itself.
    return com::wbem_e_provider_not_capable;
}

com::hresult wbem_provider::exec_query_async(const char16_t*, const char16_t*, int32_t, com::iwbem_context*,
                                             com::iwbem_object_sink*)
{
    return com::wbem_e_provider_not_capable;
}

// Must run after add_class, since it fetches definitions only for the classes already in the map.
// It may run again: the namespace and each definition are then replaced and the old references
// dropped.
com::hresult wbem_provider::initialize(const char16_t*, int32_t, const char16_t*, const char16_t*,
                                       com::iwbem_services* services, com::iwbem_context* ctx,
                                       com::iwbem_provider_init_sink* init_sink)
{
    // Serve as the client, unless the client only lets itself be identified.
    if (com::succeeded(com::co_impersonate_client()) &&
        thread_impersonation_level() == impersonation_identification)
        com::co_revert_to_self();
    if (services == nullptr) {
        com::co_revert_to_self();
        if (init_sink) init_sink->set_status(com::wbem_e_invalid_parameter, 0);
        return com::wbem_e_invalid_parameter;
    }
    // The new reference is taken before the old one is dropped, so being given the same namespace
    // again cannot destroy it in between.
    services->add_ref();
    if (ns) ns->release();
    ns = services;
    for (auto& [name, entry] : classes) {
        com::iwbem_class_object* definition = nullptr;
        // A failed fetch does not fail the initialisation. That class alone is left without a
        // definition, and the request methods answer wbem_e_failed for it.
        ns->get_object(name.c_str(), 0, ctx, &definition, nullptr);
        if (entry.definition) entry.definition->release();
        entry.definition = definition;
    }
    if (init_sink) init_sink->set_status(com::wbem_s_initialized, 0);
    return com::s_ok;
}

void wbem_provider::add_class(std::u16string_view class_name, std::vector<wbem_property> properties)
{
    class_entry& entry = classes[std::u16string(class_name)];
    // The old definition may not fit the new properties, so it is dropped. The class serves no
    // instances until initialize has run again.
    if (entry.definition) {
        entry.definition->release();
        entry.definition = nullptr;
    }
    entry.properties = std::move(properties);
}

// Cuts the row source's flat list into rows and hands all instances to the sink in one call.
com::hresult wbem_provider::create_instance_enum_async(const char16_t* class_name, int32_t, com::iwbem_context*,
                                                       com::iwbem_object_sink* sink)
{
    if (class_name == nullptr || sink == nullptr) return com::wbem_e_invalid_parameter;
    com::hresult result = com::wbem_e_invalid_class;
    auto it = classes.find(class_name);
    if (it != classes.end() && it->second.definition == nullptr) {
        result = com::wbem_e_failed;   // initialize could not fetch the class's definition
    } else if (it != classes.end()) {
        const std::vector<wbem_property>& props = it->second.properties;
        // Both branches are lvalues of the same type, so the reference binds without a copy. The
        // row source must not be called again while rows is in use.
        const std::vector<com::variant>& rows = row_source ? row_source->enumerate_rows(class_name) : no_rows;
        // Division drops an incomplete last row: 7 values for 3 properties give 2 rows. The test
        // for no properties avoids dividing by zero.
        const size_t count = props.empty() ? 0 : rows.size() / props.size();
        std::vector<com::iwbem_class_object*> instances;
        instances.reserve(count);
        // Row k starts at k * props.size(). A row whose instance cannot be spawned is left out, so
        // fewer than count may be reported.
        for (size_t k = 0; k < count; ++k)
            if (auto* instance = make_instance(it->second.definition, props, &rows[k * props.size()]))
                instances.push_back(instance);
        sink->indicate(int32_t(instances.size()), instances.data());
        // A sink takes its own references to what it keeps, so ours are dropped right after the
        // call.
        for (auto* instance : instances)
            instance->release();
        result = com::s_ok;
    }
    // Past the argument check every outcome ends here, unknown classes included, because the sink
    // learns from this call that the enumeration is over.
    sink->set_status(com::wbem_status_complete, result, nullptr, nullptr);
    return result;
}

com::hresult wbem_provider::get_object_async(const char16_t* path, int32_t, com::iwbem_context*,
                                             com::iwbem_object_sink* sink)
{
    if (path == nullptr || sink == nullptr) return com::wbem_e_invalid_parameter;
    std::u16string class_name;
    std::vector<std::u16string> key_names, key_values;
    // Success also means that the class is registered and, if the path names a namespace, that it
    // is this provider's.
    if (!parse_object_path(path, class_name, key_names, key_values)) return com::wbem_e_not_found;
    auto it = classes.find(class_name);
    if (it == classes.end()) return com::wbem_e_not_found;
    if (it->second.definition == nullptr) return com::wbem_e_failed;
    const std::vector<wbem_property>& props = it->second.properties;
    const std::vector<com::variant>& row =
        row_source ? row_source->get_row(class_name, key_names, key_values) : no_rows;
    // make_instance reads one value per property without a bound, so a short row is turned away
    // here. Surplus values are ignored.
    if (row.empty() || row.size() < props.size()) return com::wbem_e_not_found;
    com::iwbem_class_object* instance = make_instance(it->second.definition, props, row.data());
    if (instance == nullptr) return com::wbem_e_failed;
    sink->indicate(1, &instance);
    sink->set_status(com::wbem_status_complete, com::s_ok, nullptr, nullptr);
    instance->release();
    return com::s_ok;
}

// Collects the instance's properties as name and value pairs, asks the instance for its class name
// and passes both to the row source.
com::hresult wbem_provider::put_instance_async(com::iwbem_class_object* instance, int32_t, com::iwbem_context*,
                                               com::iwbem_object_sink* sink)
{
    if (instance == nullptr || sink == nullptr) return com::wbem_e_invalid_parameter;
    std::vector<std::pair<std::u16string, com::variant>> pairs;
    // The pairs own their variants, and the vector does not clear them by itself. Each way out
    // after the collection must therefore call this once.
    auto clear_pairs = [&] {
        for (auto& [name, value] : pairs)
            com::variant_clear(&value);
    };
    instance->begin_enumeration(0);
    for (;;) {
        com::bstr name = nullptr;
        com::variant value;
        // Anything but s_ok ends the loop, be it the end of the properties or an error.
        if (instance->next(0, &name, &value, nullptr, nullptr) != com::s_ok) {
            com::sys_free_string(name);
            com::variant_clear(&value);
            break;
        }
        // The variant's content passes to the pair, so value is not cleared here; doing so would
        // free text that the pair still points to. A null name has length 0 and becomes an empty
        // string.
        pairs.emplace_back(std::u16string(name ? name : u"", com::sys_string_len(name)), value);
        com::sys_free_string(name);
    }
    instance->end_enumeration();
    com::variant class_value, class_text;
    // __CLASS is WMI's system property with the name of the instance's class.
    com::hresult h = instance->get(u"__CLASS", 0, &class_value, nullptr, nullptr);
    if (com::succeeded(h)) h = com::variant_change_type(&class_text, &class_value, 0, com::vt_bstr);
    com::variant_clear(&class_value);
    if (com::failed(h)) {
        clear_pairs();
        return h;
    }
    // Copied into a string of its own, because the variant is cleared on the next line.
    const std::u16string class_name = com::variant_text(class_text);
    com::variant_clear(&class_text);
    // The values live only until clear_pairs, so the row source must copy what it wants to keep. A
    // provider without a row source refuses every instance.
    const bool accepted = row_source != nullptr && row_source->put_row(class_name, pairs);
    clear_pairs();
    const com::hresult result = accepted ? com::s_ok : com::wbem_e_access_denied;
    sink->set_status(com::wbem_status_complete, result, nullptr, nullptr);
    return result;
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
