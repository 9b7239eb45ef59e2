// config_dispatch.h: the configuration object behind "Korvalune.Config":
// global.ini parameters, driver commands, the status windows, the
// language, a few answers of the local web server, the connections and the
// usage graph, and the dialogs' test mode.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "demon/automation/dispatch_object.h"
#include "demon/automation/kezconfig_tlb.h"

namespace demon {

struct ikezconfig {
    static constexpr const com::guid& iid = iid_ikezconfig;
};

class config_dispatch final : public cl::idispatch<ikezconfig> {
public:
    // The members of ikezconfig in declaration order.
    com::hresult get_param(com::bstr param_name, com::bstr* val);
    com::hresult put_param(com::bstr param_name, com::bstr value);
    com::hresult action(com::bstr name);
    com::hresult get_ras_entry(com::idispatch** re);
    com::hresult get_netcard_entry(com::idispatch** ne);
    com::hresult put_test_mode(const com::variant& value);
    com::hresult get_ini_file(com::idispatch** i);
    com::hresult get_open_file_dialog(com::bstr filter, const com::variant& start_dir, com::bstr* sfile);
    com::hresult kez_command(com::bstr cmd, com::bstr* rsp);
    com::hresult get_ports(com::variant* cnt);
    com::hresult get_port_name(int32_t index, com::bstr* n);
    com::hresult port_skin_refresh(int32_t index, com::bstr outfile, com::bstr* outfullname);
    com::hresult get_port_skin_variables(int32_t index, com::bstr* v);
    com::hresult port_open(int32_t index, const com::variant& val);
    com::hresult port_start_disp_timer(int32_t index, const com::variant& val);
    com::hresult query_info(com::bstr name, com::bstr* v);
    com::hresult get_is_fullscreen(com::variant* v);
    com::hresult stop_child(com::bstr id, com::variant* v);
    com::hresult restore_defaults(const com::variant& b);
    com::hresult get_language(com::variant* v);
    com::hresult put_language(const com::variant& value);
    com::hresult current_connections(const com::variant& flags, com::bstr* res);

    int32_t test_mode = 0;

    // Copied into the filter buffer of the open-file dialog at the most, so
    // that the list keeps its two terminators in the buffer.
    static constexpr size_t filter_buffer = 64, filter_copied = 62;
    // The dialog's zero-filled filter buffer: the filter up to its first NUL
    // and at most filter_copied units of it.
    static void fill_filter(std::u16string_view filter, char16_t (&buffer)[filter_buffer]);

protected:
    std::span<const com::member_fn> members() const override;

private:
    ~config_dispatch() override;
};

}  // namespace demon
