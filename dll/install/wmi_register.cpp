// wmi_register.cpp: the class korvalune_perf_data with its 73 per-port
// properties (the key port_num), its registration through the MOF compiler
// and its removal.
#include "dll/install/wmi_register.h"

#include "platform/com/variant.h"

namespace velkond {

namespace {

// Registers one WMI class with its provider and removes both again. Registration assembles the
// property list first, stores it in the class map of a provider object made for the purpose, and
// then hands that object to the MOF registration. Removal needs no such object: it connects to the
// namespace and deletes the class, then the provider instance, by name. Both directions use the
// same three name constants, so a changed name no longer finds what an earlier registration left
// behind.
constexpr char16_t namespace_name[] = u"tumo";
constexpr char16_t class_name[] = u"korvalune_perf_data";
constexpr char16_t provider_name[] = u"korvalune_provider";
constexpr uint32_t cim_string = 8, cim_uint32 = 19, cim_uint64 = 21;

// The namespace is given relative to root: "tumo" becomes root\tumo, and an empty one means root
// itself.
std::u16string namespace_path(std::u16string_view ns)
{
    return ns.empty() ? std::u16string(u"root") : u"root\\" + std::u16string(ns);
}

// The per-port properties in class order; the first uint32 after the name is the key.
void add_class_properties(std::vector<cl::wbem_property>& list)
{
    struct prop {
        const char16_t* name;
        uint32_t type;
    };
    // The key flag is or-ed into the type value, so port_num travels through wmi_add_property like
    // the rest. The order here is the order of the list.
    static const prop head[] = {
        {u"port_name", cim_string},     {u"port_num", cim_uint32 | cl::wbem_key_property},
        {u"open", cim_uint32},          {u"rx_speed", cim_uint32},
        {u"tx_speed", cim_uint32},      {u"total_rx_speed", cim_uint32},
        {u"total_tx_speed", cim_uint32}, {u"rx_scale", cim_uint32},
        {u"tx_scale", cim_uint32},      {u"curr_rx_scale", cim_uint32},
        {u"curr_tx_scale", cim_uint32}, {u"cps", cim_uint32},
        {u"rx_cps", cim_uint32},        {u"tx_cps", cim_uint32},
        {u"rx_cnt", cim_uint64},        {u"tx_cnt", cim_uint64},
        {u"rx_data_cnt", cim_uint64},   {u"tx_data_cnt", cim_uint64},
        {u"rx_bytes", cim_uint64},      {u"tx_bytes", cim_uint64},
        {u"ping_time", cim_uint32},     {u"ping_val", cim_uint32},
        {u"tx_shape_fast", cim_uint64}, {u"tx_shape_slow", cim_uint64},
        {u"rx_shape_slow", cim_uint64}, {u"tx_cps_slow", cim_uint32},
        {u"rx_cps_slow", cim_uint32},   {u"tcp_cnt", cim_uint32},
        {u"udp_cnt", cim_uint32},       {u"tcp_udp_cnt", cim_uint32},
        {u"tx_queue_bytes", cim_uint32}, {u"tx_queue_level", cim_uint32},
        {u"rx_rwin_reduce_bytes", cim_uint32}, {u"rx_rwin_reduce_level", cim_uint32},
        {u"latency", cim_uint32},       {u"latency_mode", cim_uint32},
        {u"rx_drops", cim_uint32},      {u"tx_drops", cim_uint32},
        {u"budget_level", cim_uint32},  {u"tx_shape_effect", cim_uint32},
        {u"variance", cim_uint32},      {u"variance_certainty", cim_uint32},
        {u"variance_index", cim_uint32}, {u"assert_cnt", cim_uint32},
        {u"msg_avail", cim_uint32},
    };
    for (const prop& p : head)
        wmi_add_property(list, p.name, p.type);
    // Ten slots give 20 properties, slot1_speed and slot1_name up to slot10_name. With the 45
    // before and the 8 after them the class reaches its 73.
    for (int slot = 1; slot <= 10; ++slot) {
        const std::string n = std::to_string(slot);
        // Widening char by char is enough because to_string yields only ASCII digits here.
        const std::u16string digits(n.begin(), n.end());
        wmi_add_property(list, u"slot" + digits + u"_speed", cim_uint32);
        wmi_add_property(list, u"slot" + digits + u"_name", cim_string);
    }
    static const prop tail[] = {{u"is_bridged", cim_uint32},    {u"interface_mac", cim_string},
                                {u"interface_ip", cim_string},  {u"interface_ip_v6", cim_string},
                                {u"router_mac", cim_string},    {u"router_mac_v6", cim_string},
                                {u"router_ip", cim_string},     {u"router_ip_v6", cim_string}};
    for (const prop& p : tail)
        wmi_add_property(list, p.name, p.type);
}

}  // namespace

void wmi_add_property(std::vector<cl::wbem_property>& list, std::u16string name, uint32_t cim_type)
{
    list.push_back({std::move(name), cim_type});
}

void wmi_property_list(cl::wbem_provider& provider, const std::u16string& name,
                       const std::vector<cl::wbem_property>& list)
{
    // The index operator creates the entry when the name is new, so one path serves a first
    // definition and a replacement.
    cl::wbem_provider::class_entry& entry = provider.classes[name];
    // A class object held from before would not match the new list. The pointer is cleared after
    // the release so that the entry does not keep a reference it has given up.
    if (entry.definition) {
        entry.definition->release();
        entry.definition = nullptr;
    }
    entry.properties = list;
}

void register_wmi_class()
{
    auto* provider = new cl::wbem_provider;
    // This reference keeps the object alive through the registration. The release at the end gives
    // it back, and the provider must not be used after that.
    provider->add_ref();
    provider->provider_name = provider_name;
    provider->namespace_name = namespace_name;
    std::vector<cl::wbem_property> list;
    add_class_properties(list);
    wmi_property_list(*provider, class_name, list);
    cl::wbem_provider::register_mof(*provider);
    provider->release();
}

com::hresult wmi_delete_class(std::u16string_view ns, std::u16string_view name)
{
    com::iwbem_services* services = nullptr;
    const com::hresult h = cl::wmi_connect(&services, namespace_path(ns));
    if (com::failed(h))
        return h;
    // A BSTR carries its own length, so the view needs no terminating zero. It stays the caller's
    // and is freed after the call.
    com::bstr text = com::sys_alloc_string_len(name.data(), uint32_t(name.size()));
    // The result of the deletion is not passed on: s_ok means that the connection was made, and
    // only a failed connection returns an error.
    services->delete_class(text, 0, nullptr, nullptr);
    com::sys_free_string(text);
    services->release();
    return com::s_ok;
}

com::hresult wmi_delete_provider(std::u16string_view ns, std::u16string_view name)
{
    com::iwbem_services* services = nullptr;
    const com::hresult h = cl::wmi_connect(&services, namespace_path(ns));
    if (com::failed(h))
        return h;
    // Instances are addressed by an object path, here class __Provider with its key Name, such as
    // __Provider.Name='korvalune_provider'.
    const std::u16string path = u"__Provider.Name='" + std::u16string(name) + u"'";
    com::bstr text = com::sys_alloc_string_len(path.data(), uint32_t(path.size()));
    services->delete_instance(text, 0, nullptr, nullptr);
    com::sys_free_string(text);
    services->release();
    return com::s_ok;
}

void unregister_wmi_class()
{
    // Each removal opens its own connection and neither result is looked at, so the provider is
    // tried even when the class could not be removed.
    wmi_delete_class(namespace_name, class_name);
    wmi_delete_provider(namespace_name, provider_name);
}

}  // namespace velkond
