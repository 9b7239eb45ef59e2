// wmi.h: the small WMI of the stand-in: namespaces holding class
// definitions, class objects and their instances, the namespace services
// that the locator connects to, and the MOF compiler, which records the text
// it is given without compiling it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/com/wbem.h"

namespace com {

using wmi_property = std::pair<std::u16string, cimtype>;

// Defines (or replaces) a class in a namespace ("root\tumo"; names compare
// without regard to ASCII case), creating the namespace.
void wmi_define_class(std::u16string_view ns, std::u16string_view class_name, std::vector<wmi_property> properties);
void wmi_add_namespace(std::u16string_view ns);
bool wmi_namespace_exists(std::u16string_view ns);
std::vector<std::u16string> wmi_class_names(std::u16string_view ns);
// Removes every namespace but "root".
void wmi_clear();

// A new class definition that belongs to no namespace, with one reference.
iwbem_class_object* wmi_new_class_object(std::u16string_view class_name, std::vector<wmi_property> properties);

// What the MOF compiler was given last (the bytes as passed) and how many
// compilations it was asked for.
std::string mof_compiler_last_buffer();
uint32_t mof_compiler_calls();

// The class factory of a class that the system itself serves (the WMI
// locator and the MOF compiler), or null; used by co_create_instance.
iclass_factory* builtin_class_factory(const guid& clsid);

}  // namespace com
