// entry_objects.h: the automation objects over the network adapters that the
// service lists in global.ini (kez_netcard_entry) and over the dial-up
// phone book (kez_ras_entry): binding status in global.ini, medium, budget
// and per-link properties in data.ini, each change signalled to the driver.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/ini/cached_ini.h"
#include "common/net/dial_up.h"
#include "demon/automation/dispatch_object.h"
#include "demon/automation/kezconfig_tlb.h"

namespace demon {

struct ikez_netcard_entry {
    static constexpr const com::guid& iid = iid_ikez_netcard_entry;
};
struct ikez_ras_entry {
    static constexpr const com::guid& iid = iid_ikez_ras_entry;
};

class kez_netcard_entry final : public cl::idispatch<ikez_netcard_entry> {
public:
    explicit kez_netcard_entry(int32_t mode);

    com::hresult get_length(com::variant* len);
    com::hresult get_name(int32_t index, com::bstr* n);
    com::hresult get_status(int32_t index, com::variant* val);
    com::hresult put_status(int32_t index, const com::variant& value);
    com::hresult get_medium(int32_t index, com::variant* val);
    com::hresult put_medium(int32_t index, const com::variant& value);
    com::hresult get_router_info(int32_t index, com::bstr* n);
    com::hresult get_budget(int32_t index, com::variant* val);
    com::hresult put_budget(int32_t index, const com::variant& value);
    com::hresult get_prop(int32_t index, com::bstr name, com::variant* val);
    com::hresult put_prop(int32_t index, com::bstr name, const com::variant& value);

    // The data.ini section of an adapter: "Router-" and the MAC of its
    // router information, "00-00-00-00-00-00" when it names none.
    static std::u16string data_section(std::u16string_view router_info);

    int32_t test_mode = 0;
    std::vector<std::u16string> adapter_keys, names, router_infos;
    std::vector<int32_t> statuses;
    cl::cached_ini data_ini;

protected:
    std::span<const com::member_fn> members() const override;

private:
    ~kez_netcard_entry() override;
    void load_adapters();
    bool listed(int32_t index) const { return index >= 0 && size_t(index) < adapter_keys.size(); }
    com::hresult get_data(int32_t index, std::u16string_view key, com::variant* val);
    com::hresult put_data(int32_t index, std::u16string_view key, const com::variant& value,
                          std::u16string_view command);
};

class kez_ras_entry final : public cl::idispatch<ikez_ras_entry> {
public:
    explicit kez_ras_entry(int32_t mode);

    com::hresult get_length(com::variant* len);
    com::hresult get_name(int32_t index, com::bstr* n);
    com::hresult get_status(int32_t index, com::variant* val);
    com::hresult put_status(int32_t index, const com::variant& value);
    com::hresult get_medium(int32_t index, com::variant* val);
    com::hresult put_medium(int32_t index, const com::variant& value);
    com::hresult get_budget(int32_t index, com::variant* val);
    com::hresult put_budget(int32_t index, const com::variant& value);
    com::hresult get_prop(int32_t index, com::bstr name, com::variant* val);
    com::hresult put_prop(int32_t index, com::bstr name, const com::variant& value);

    std::deque<cl::ras_entry> entries;
    int32_t test_mode = 0;
    cl::cached_ini data_ini;

protected:
    std::span<const com::member_fn> members() const override;

private:
    // Writes data.ini back, then global.ini, and signals the binding event.
    ~kez_ras_entry() override;
    bool listed(int32_t index) const { return index >= 0 && size_t(index) < entries.size(); }
    // The entry's name as global.ini and data.ini keep it (collapse_spaces_w).
    std::u16string key_name(int32_t index) const;
    com::hresult get_data(int32_t index, std::u16string_view key, com::variant* val);
    com::hresult put_data(int32_t index, std::u16string_view key, const com::variant& value,
                          std::u16string_view command);
};

// New objects for the configuration object's properties, with one reference
// for the caller, in the given dialog test mode.
kez_netcard_entry* make_netcard_entry_object(int32_t test_mode);
kez_ras_entry* make_ras_entry_object(int32_t test_mode);

}  // namespace demon
