// wmi_register.h: the WMI class korvalune_perf_data in root\tumo with its
// decoupled provider korvalune_provider, registered at install and removed
// at uninstall.
#pragma once

#include <string>
#include <vector>

#include "common/com/wbem_provider.h"

namespace velkond {

void register_wmi_class();
void unregister_wmi_class();

void wmi_add_property(std::vector<cl::wbem_property>& list, std::u16string name, uint32_t cim_type);
// The class entry exists afterwards with a copy of the list; a class object
// it held is released.
void wmi_property_list(cl::wbem_provider& provider, const std::u16string& class_name,
                       const std::vector<cl::wbem_property>& list);
com::hresult wmi_delete_class(std::u16string_view ns, std::u16string_view class_name);
com::hresult wmi_delete_provider(std::u16string_view ns, std::u16string_view provider_name);

}  // namespace velkond
