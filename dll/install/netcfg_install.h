// netcfg_install.h: the network filter component installed and removed
// through the network configuration interfaces under their write lock, each
// step's COM result mapped to an install result and the results combined;
// the SetupAPI log level of the running program and the filter-class list.
#pragma once

#include <cstdint>
#include <string>

#include "dll/install/install_result.h"
#include "platform/netcfg/netcfg.h"

namespace velkond {

// Called by a removal before anything is removed, with the component found
// (or none); its answer joins the removal's result.
using pre_removal_hook = install_result (*)(com::inetcfg_component* component);

install_result netcfg_combine(install_result old_result, install_result new_result);
install_result netcfg_step_result(std::u16string_view step, com::hresult result);
install_result netcfg_component(const com::guid& setup_class, std::u16string_view component_id, bool install,
                                pre_removal_hook hook);
install_result netcfg_component_call(const com::guid& setup_class, std::u16string_view component_id, bool install,
                                     pre_removal_hook hook);
void setupapi_log_level(bool install);
void network_filterclass_update(std::u16string_view filter_class);

}  // namespace velkond
