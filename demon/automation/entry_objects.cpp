// entry_objects.cpp: the members of the network adapter and dial-up entry
// objects.
#include "demon/automation/entry_objects.h"

#include "common/ini/ini_line.h"
#include "common/text/number_scan.h"
#include "demon/automation/config_object.h"
#include "demon/automation/dispatch_values.h"
#include "demon/main/driver_link.h"
#include "demon/main/tray_state.h"

namespace demon {

namespace {

// Gives scripts indexed access to two lists of connections: adapters read from global.ini and
// dial-up entries read from the phone book. An index is checked against the list held in the
// object, turned into an ini section or key, and then read or written through the shared helpers
// below. Binding status goes to the tray's global.ini, while medium, budget and named properties
// go to the object's own data.ini cache. The adapter list is loaded on construction, but the
// dial-up list stays empty until get_length is called. In a test mode the getters compute sample
// answers from the index, and puts only check that the value converts.
constexpr char16_t lan_section[] = u"LAN_connections", wan_section[] = u"WAN_connections";
constexpr char16_t mac_marker[] = u" $#MAC ";
constexpr char16_t no_mac[] = u"00-00-00-00-00-00";

// A put's value as VT_I4; false when it does not convert.
bool to_number(const com::variant& value, int32_t& out)
{
    // The conversion goes into a separate variant, so the caller's value stays as it was and out
    // is written only on success.
    com::variant converted;
    if (com::failed(com::variant_change_type(&converted, &value, 0, com::vt_i4))) return false;
    out = converted.l_val;
    return true;
}

std::u16string decimal(int32_t value)
{
    // The digits and the minus sign are ASCII, so widening them char by char gives valid UTF-16.
    const std::string digits = std::to_string(value);
    return std::u16string(digits.begin(), digits.end());
}

void open_data_ini(cl::cached_ini& ini) { ini.set_file(tray().data_dir + u"data.ini", false); }

// The value of a per-link key, or its default.
int32_t data_value(cl::cached_ini& ini, std::u16string_view section, std::u16string_view key, int32_t def)
{
    std::u16string text;
    // The default stands in only for a key that is not found; a stored 0 is returned as 0.
    return ini.get_string(section, key, text) ? cl::str_to_int(text, false) : def;
}

// The default of a property: [param] <name>_default of global.ini, else 1.
int32_t property_default(std::u16string_view name)
{
    std::u16string text;
    // For the name "x" this looks up "x_default"; if that key is absent as well, the property
    // counts as 1, not 0.
    return tray().global_ini.get_string(u"param", std::u16string(name) + u"_default", text)
               ? cl::str_to_int(text, false)
               : 1;
}

// Writes the value to data.ini at once and tells the driver by the command;
// a section or key that the ini file would not read back as given is
// refused (E_INVALIDARG) and nothing is told.
com::hresult write_data(cl::cached_ini& ini, std::u16string_view section, std::u16string_view key, int32_t value,
                        std::u16string_view command)
{
    if (!ini.put_string(section, key, decimal(value), false)) return com::e_invalidarg;
    // The flush comes before the command, so that the file already holds the new value when the
    // driver is told. A failed flush does not hold the command back; the caller learns of it
    // through E_FAIL.
    const bool flushed = ini.flush();
    driver_command(command);
    return flushed ? com::s_ok : com::e_fail;
}

// The same for a status in global.ini, which the driver learns of later.
com::hresult write_status(std::u16string_view section, std::u16string_view key, const std::u16string& status)
{
    // Nothing is signalled from here: the adapter's put_status signals right after this call, the
    // dial-up object only when it is destroyed.
    if (!tray().global_ini.put_string(section, key, status, false)) return com::e_invalidarg;
    return tray().global_ini.flush() ? com::s_ok : com::e_fail;
}

}  // namespace

kez_netcard_entry* make_netcard_entry_object(int32_t test_mode)
{
    // The destructor is private, so the object can live only on the heap and ends through
    // release(). Without type information its IDispatch members answer e_notimpl, which is why the
    // set-up runs before the pointer is handed out.
    auto* object = new kez_netcard_entry(test_mode);
    typed_setup(object, iid_ikez_netcard_entry);
    return object;
}

kez_ras_entry* make_ras_entry_object(int32_t test_mode)
{
    auto* object = new kez_ras_entry(test_mode);
    typed_setup(object, iid_ikez_ras_entry);
    return object;
}

// ---- network adapters

kez_netcard_entry::kez_netcard_entry(int32_t mode) : test_mode(mode)
{
    // The adapters are loaded here already, so a script may use an index without asking for the
    // length first.
    open_data_ini(data_ini);
    load_adapters();
}

kez_netcard_entry::~kez_netcard_entry() { data_ini.close(); }

std::u16string kez_netcard_entry::data_section(std::u16string_view router_info)
{
    // The first 4 characters are "MAC ", so the address runs from position 4 to the next comma:
    // "MAC 00-11-22-33-44-55,IP" gives "Router-00-11-22-33-44-55". Text without a comma after that
    // point counts as having no address, so all such adapters share the one section with the zero
    // address.
    const size_t comma = router_info.size() > 4 ? router_info.find(u',', 4) : std::u16string_view::npos;
    return u"Router-" + std::u16string(comma == std::u16string_view::npos ? std::u16string_view(no_mac)
                                                                          : router_info.substr(4, comma - 4));
}

void kez_netcard_entry::load_adapters()
{
    // The four lists are parallel: position i in each describes the same adapter, so they must be
    // cleared and filled together. Skipped adapters take no position, so an index here is not the
    // position in the ini section and may mean another adapter after a reload.
    adapter_keys.clear();
    names.clear();
    router_infos.clear();
    statuses.clear();
    std::vector<std::u16string> keys, values;
    tray().global_ini.get_keys_values(lan_section, keys, values);
    for (size_t i = 0; i < keys.size(); ++i) {
        const int32_t status = cl::str_to_int(values[i], false);
        // The service marks adapters it no longer sees with bit 2.
        if (status & 4) continue;
        const std::u16string_view key = keys[i];
        // The search runs from the end, so a marker text inside the adapter's own name does not
        // cut it short. A key "LAN $#MAC 00-11-22-33-44-55,IP" gives the name "LAN" and, 3
        // characters past the marker's start, the router information "MAC 00-11-22-33-44-55,IP".
        // Without a marker the whole key is the name and the router information is empty.
        const size_t marker = key.rfind(mac_marker);
        adapter_keys.push_back(keys[i]);
        statuses.push_back(status);
        names.emplace_back(key.substr(0, marker));
        router_infos.emplace_back(marker == std::u16string_view::npos ? std::u16string_view() : key.substr(marker + 3));
    }
}

com::hresult kez_netcard_entry::get_length(com::variant* len)
{
    // Modes 4 to 6 set the length of this list and modes 1 to 3 that of the dial-up list, so one
    // mode number can serve both objects. In the other modes the list is read again, which may
    // change what an index refers to.
    switch (test_mode) {
    case 4: return give_number(0, len);
    case 5: return give_number(1, len);
    case 6: return give_number(12, len);
    default: load_adapters(); return give_number(int32_t(adapter_keys.size()), len);
    }
}

com::hresult kez_netcard_entry::get_name(int32_t index, com::bstr* n)
{
    if (test_mode) return give_text(u"test-network-adapter #" + decimal(index), n);
    if (!listed(index)) return com::e_invalidarg;
    return give_text(names[size_t(index)], n);
}

com::hresult kez_netcard_entry::get_status(int32_t index, com::variant* val)
{
    // Cycles through the three values 2, 0, 1 for the indexes 0, 1, 2.
    if (test_mode) return give_number((index + 2) % 3, val);
    if (!listed(index)) return com::e_invalidarg;
    return give_number(statuses[size_t(index)], val);
}

com::hresult kez_netcard_entry::put_status(int32_t index, const com::variant& value)
{
    int32_t status = 0;
    // The value is converted before the test mode is looked at, so a value that is no number is
    // refused there too.
    if (!to_number(value, status)) return com::e_invalidarg;
    if (test_mode) return com::s_ok;
    if (!listed(index)) return com::e_invalidarg;
    // The list takes the new status before the write, so get_status returns it even if the write
    // fails, until the adapters are loaded again.
    statuses[size_t(index)] = status;
    // The adapter's status as the unsigned number the service reads.
    const std::string digits = std::to_string(uint32_t(status));
    // The unsigned form matters for negative values: -1 is written as 4294967295. The key is the
    // full one from the ini file, marker included, because the display name alone would not find
    // the entry.
    const com::hresult h =
        write_status(lan_section, adapter_keys[size_t(index)], std::u16string(digits.begin(), digits.end()));
    // Sent whatever the result of the write, which is still returned to the caller.
    tray_driver().signal("set_bind_event");
    return h;
}

com::hresult kez_netcard_entry::get_data(int32_t index, std::u16string_view key, com::variant* val)
{
    // Cycles through 2, 3, 4, 0, 1 for the indexes 0 to 4.
    if (test_mode) return give_number((index + 2) % 5, val);
    if (!listed(index)) return com::e_invalidarg;
    return give_number(data_value(data_ini, data_section(router_infos[size_t(index)]), key, 0), val);
}

com::hresult kez_netcard_entry::put_data(int32_t index, std::u16string_view key, const com::variant& value,
                                         std::u16string_view command)
{
    // Shared by medium, budget and the named properties, which differ only in key and command.
    // Conversion, test mode and index are checked in this order, so a test mode accepts any index
    // and writes nothing.
    int32_t number = 0;
    if (!to_number(value, number)) return com::e_invalidarg;
    if (test_mode) return com::s_ok;
    if (!listed(index)) return com::e_invalidarg;
    return write_data(data_ini, data_section(router_infos[size_t(index)]), key, number, command);
}

com::hresult kez_netcard_entry::get_medium(int32_t index, com::variant* val) { return get_data(index, u"Medium", val); }
com::hresult kez_netcard_entry::put_medium(int32_t index, const com::variant& value)
{
    return put_data(index, u"Medium", value, u"@medium_changed");
}
com::hresult kez_netcard_entry::get_budget(int32_t index, com::variant* val) { return get_data(index, u"Budget", val); }
com::hresult kez_netcard_entry::put_budget(int32_t index, const com::variant& value)
{
    return put_data(index, u"Budget", value, u"@budget_changed");
}

com::hresult kez_netcard_entry::get_router_info(int32_t index, com::bstr* n)
{
    // The indexes 0, 3, 6 and so on get a sample text and the others an empty one, so both cases
    // appear in a test list.
    if (test_mode) return give_text(index % 3 == 0 ? u"MAC=42:23:42:23:42:23 IP=123.234.213.154" : u"", n);
    if (!listed(index)) return com::e_invalidarg;
    return give_text(router_infos[size_t(index)], n);
}

com::hresult kez_netcard_entry::get_prop(int32_t index, com::bstr name, com::variant* val)
{
    // The default comes from global.ini and is used only if the adapter's section in data.ini
    // lacks the key.
    const int32_t def = property_default(text_of(name));
    if (test_mode) return give_number(index % 2 + 1, val);
    if (!listed(index)) return com::e_invalidarg;
    return give_number(data_value(data_ini, data_section(router_infos[size_t(index)]), text_of(name), def), val);
}

com::hresult kez_netcard_entry::put_prop(int32_t index, com::bstr name, const com::variant& value)
{
    return put_data(index, text_of(name), value, u"@settings_changed");
}

std::span<const com::member_fn> kez_netcard_entry::members() const
{
    // The order is that of the interface's declaration, on which calls through the type
    // information depend. A member added or moved there must be added or moved here at the same
    // place.
    static constexpr com::member_fn table[] = {
        com::member<&kez_netcard_entry::get_length>,  com::member<&kez_netcard_entry::get_name>,
        com::member<&kez_netcard_entry::get_status>,  com::member<&kez_netcard_entry::put_status>,
        com::member<&kez_netcard_entry::get_medium>,  com::member<&kez_netcard_entry::put_medium>,
        com::member<&kez_netcard_entry::get_router_info>, com::member<&kez_netcard_entry::get_budget>,
        com::member<&kez_netcard_entry::put_budget>,  com::member<&kez_netcard_entry::get_prop>,
        com::member<&kez_netcard_entry::put_prop>,
    };
    return table;
}

// ---- dial-up entries

kez_ras_entry::kez_ras_entry(int32_t mode) : test_mode(mode) { open_data_ini(data_ini); }

kez_ras_entry::~kez_ras_entry()
{
    // Status changes reach the driver here, in test mode too.
    data_ini.close();
    tray().global_ini.flush();
    tray_driver().signal("set_bind_event");
}

std::u16string kez_ras_entry::key_name(int32_t index) const
{
    // The index is not checked here, so callers must have passed listed() first.
    return cl::collapse_spaces_w(entries[size_t(index)].name);
}

com::hresult kez_ras_entry::get_length(com::variant* len)
{
    // Reads the phone book before the mode is looked at, so this happens in test modes too, where
    // only the number returned is made up.
    cl::ras_entry_names(entries, nullptr);
    switch (test_mode) {
    case 1: return give_number(0, len);
    case 2: return give_number(1, len);
    case 3: return give_number(11, len);
    default: return give_number(int32_t(entries.size()), len);
    }
}

com::hresult kez_ras_entry::get_name(int32_t index, com::bstr* n)
{
    if (test_mode) return give_text(u"test-ras-connection #" + decimal(index), n);
    // Outside the list: a null string and success.
    if (!listed(index)) return com::s_ok;
    return give_text(entries[size_t(index)].name, n);
}

com::hresult kez_ras_entry::get_status(int32_t index, com::variant* val)
{
    if (test_mode) return give_number(index % 3, val);
    if (!listed(index)) return com::e_invalidarg;
    std::u16string text;
    // Unlike the adapter's status, which comes from the loaded list, this one is looked up in
    // global.ini on each call. An entry without a key there has status 0.
    return give_number(
        tray().global_ini.get_string_fresh(wan_section, key_name(index), text) ? cl::str_to_int(text, false) : 0, val);
}

com::hresult kez_ras_entry::put_status(int32_t index, const com::variant& value)
{
    int32_t status = 0;
    if (!to_number(value, status)) return com::e_invalidarg;
    if (test_mode) return com::s_ok;
    if (!listed(index)) return com::e_invalidarg;
    // Written as a signed number, so -1 stays "-1". The binding event is not signalled here but in
    // the destructor, so a script has to let go of the object before the driver is told.
    return write_status(wan_section, key_name(index), decimal(status));
}

com::hresult kez_ras_entry::get_data(int32_t index, std::u16string_view key, com::variant* val)
{
    if (test_mode) return give_number(index % 5, val);
    if (!listed(index)) return com::e_invalidarg;
    // Each dial-up entry has its own section, "WAN-" and its key name, and a missing medium or
    // budget reads as 0.
    return give_number(data_value(data_ini, u"WAN-" + key_name(index), key, 0), val);
}

com::hresult kez_ras_entry::put_data(int32_t index, std::u16string_view key, const com::variant& value,
                                     std::u16string_view command)
{
    int32_t number = 0;
    if (!to_number(value, number)) return com::e_invalidarg;
    if (test_mode) return com::s_ok;
    if (!listed(index)) return com::e_invalidarg;
    return write_data(data_ini, u"WAN-" + key_name(index), key, number, command);
}

// Without the "@" of the adapter's commands: the driver's command trace
// records these.
com::hresult kez_ras_entry::get_medium(int32_t index, com::variant* val) { return get_data(index, u"Medium", val); }
com::hresult kez_ras_entry::put_medium(int32_t index, const com::variant& value)
{
    return put_data(index, u"Medium", value, u"medium_changed");
}
com::hresult kez_ras_entry::get_budget(int32_t index, com::variant* val) { return get_data(index, u"Budget", val); }
com::hresult kez_ras_entry::put_budget(int32_t index, const com::variant& value)
{
    return put_data(index, u"Budget", value, u"budget_changed");
}

com::hresult kez_ras_entry::get_prop(int32_t index, com::bstr name, com::variant* val)
{
    const int32_t def = property_default(text_of(name));
    if (test_mode) return give_number(index % 2 + 1, val);
    if (!listed(index)) return com::e_invalidarg;
    return give_number(data_value(data_ini, u"WAN-" + key_name(index), text_of(name), def), val);
}

com::hresult kez_ras_entry::put_prop(int32_t index, com::bstr name, const com::variant& value)
{
    return put_data(index, text_of(name), value, u"@settings_changed");
}

std::span<const com::member_fn> kez_ras_entry::members() const
{
    // The same order rule as for the adapter's table, but with no router information between
    // medium and budget.
    static constexpr com::member_fn table[] = {
        com::member<&kez_ras_entry::get_length>, com::member<&kez_ras_entry::get_name>,
        com::member<&kez_ras_entry::get_status>, com::member<&kez_ras_entry::put_status>,
        com::member<&kez_ras_entry::get_medium>, com::member<&kez_ras_entry::put_medium>,
        com::member<&kez_ras_entry::get_budget>, com::member<&kez_ras_entry::put_budget>,
        com::member<&kez_ras_entry::get_prop>,   com::member<&kez_ras_entry::put_prop>,
    };
    return table;
}

}  // namespace demon
