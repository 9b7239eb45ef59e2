// setupapi.h: SetupAPI and the driver store over the machine root: INF files
// published as oemN.inf into Windows\inf, packages imported into
// Windows\System32\DriverStore\FileRepository with their typed properties,
// the INF readers, the INF cache and the SetupAPI text logs that these
// functions append to. "SETUPAPI.DLL" and "drvstore.dll" are present as
// in-process libraries, so that callers can bind them by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/setupapi/inf_file.h"

namespace win {

// SetupAPI's errors (the customer bit and facility of the platform).
inline constexpr uint32_t error_invalid_data_setup = 13;
inline constexpr uint32_t error_invalid_parameter_setup = 87;
inline constexpr uint32_t error_general_syntax = 0xE0000003;
inline constexpr uint32_t error_wrong_inf_style = 0xE0000100;
inline constexpr uint32_t error_line_not_found = 0xE0000102;
inline constexpr uint32_t error_inf_in_use_by_devices = 0xE000023D;
inline constexpr uint32_t error_not_found = 1168;

inline constexpr uint32_t spost_path = 1;
inline constexpr uint32_t suoi_forcedelete = 1;
inline constexpr uint32_t inf_style_win4 = 2;

// DEVPROPKEY and the property types of the driver store.
struct devpropkey {
    com::guid fmtid;
    uint32_t pid = 0;
};
inline constexpr com::guid driver_package_props = {0x8163EB01, 0x142C, 0x4F7A,
                                                   {0x94, 0xE1, 0xA2, 0x74, 0xCC, 0x47, 0xDB, 0xBA}};
inline constexpr com::guid driver_store_system_props = {0x8163EB00, 0x142C, 0x4F7A,
                                                        {0x94, 0xE1, 0xA2, 0x74, 0xCC, 0x47, 0xDB, 0xBA}};
inline constexpr com::guid device_class_props = {0x259ABFFC, 0x50A7, 0x47CE,
                                                 {0xAF, 0x08, 0x68, 0xC9, 0xA7, 0xD7, 0x33, 0x66}};
inline constexpr uint32_t devprop_type_uint16 = 5, devprop_type_int32 = 6, devprop_type_uint32 = 7,
                          devprop_type_uint64 = 9, devprop_type_guid = 13, devprop_type_filetime = 16,
                          devprop_type_boolean = 17, devprop_type_string = 18, devprop_type_string_list = 0x2012;
inline constexpr uint32_t cr_success = 0, cr_buffer_small = 26, cr_no_such_value = 37;

// The folders: "C:\Windows\inf\" and the driver store's file repository.
std::u16string setup_inf_directory();
std::u16string driver_store_repository();

// A name of one folder entry: no separator, drive, "." or "..". Names read
// from INF files and the store must be such names to be used in a path.
bool bare_file_name(std::u16string_view name);

// ---- the SetupAPI text logs -------------------------------------------------
enum class setupapi_log { app, dev };
// Appends the text to Windows\inf\SetupApi.App.log or SetupApi.Dev.log.
void setupapi_log_write(setupapi_log log, std::string_view text);

// ---- publishing INF files ---------------------------------------------------
// SetupCopyOEMInfW with SPOST_PATH: imports the package (the INF and the
// files of its [SourceDisksFiles], bare names beside the INF) into the
// driver store and publishes the INF as oemN.inf (the same text already
// published keeps its name). dest receives the published path, file_part
// its name inside dest.
bool setup_copy_oem_inf_w(const char16_t* source, const char16_t* media_location, uint32_t media_type,
                          uint32_t copy_style, char16_t* dest, uint32_t dest_size, uint32_t* required,
                          char16_t** file_part);
// SetupUninstallOEMInfW: removes the published INF, its .pnf and its driver
// store package; error_inf_in_use_by_devices for a package that an
// installed network component uses, unless forced.
bool setup_uninstall_oem_inf_w(const char16_t* inf_name, uint32_t flags, void* reserved);
// pSetupInfCacheBuild: rewrites the INF cache (INFCACHE.1) from the INF
// files present.
bool setup_inf_cache_build(uint32_t flags);
// The names the INF cache lists.
std::vector<std::u16string> setup_inf_cache_names();

// ---- reading INF files ------------------------------------------------------
struct inf_handle_object;
using hinf = inf_handle_object*;
inline const hinf invalid_hinf = reinterpret_cast<hinf>(intptr_t(-1));
struct inf_context {
    const inf_handle_object* inf = nullptr;
    const inf_section* section = nullptr;
    size_t line = 0;
};
// A list of the .inf files of a folder (the INF directory when null), NUL
// separated and ended by an empty name.
bool setup_get_inf_file_list_w(const char16_t* directory, uint32_t style, char16_t* buffer, uint32_t size,
                               uint32_t* required);
// A bare name is looked up in the INF directory.
hinf setup_open_inf_file_w(const char16_t* name, const char16_t* class_name, uint32_t style, uint32_t* error_line);
void setup_close_inf_file(hinf inf);
bool setup_find_first_line_w(hinf inf, const char16_t* section, const char16_t* key, inf_context* context);
bool setup_get_string_field_w(const inf_context* context, uint32_t index, char16_t* buffer, uint32_t size,
                              uint32_t* required);

// ---- the driver store -------------------------------------------------------
using driver_store_enum_callback = int32_t (*)(void* store, const char16_t* package, void* unused, void* context);
// DriverStoreEnumW over the packages of the machine's store, in name order.
int32_t driver_store_enum_w(void* store, uint32_t flags, driver_store_enum_callback callback, void* context);
// DriverStoreGetObjectPropertyW: object type 2 reads a package's property,
// object type 1 the store's own (none are kept: error_not_found).
// error_insufficient_buffer with the required size when the buffer is small.
int32_t driver_store_get_object_property_w(void* store, uint32_t object_type, const char16_t* object_name,
                                           const devpropkey* key, uint32_t* type, uint8_t* buffer, uint32_t size,
                                           uint32_t* required, uint32_t flags);
int32_t driver_store_set_log_context(void* context);
// CM_Get_Class_PropertyW of the class name: the class key's "Class" value,
// the network classes' names when the key has none.
uint32_t cm_get_class_property_w(const com::guid* class_guid, const devpropkey* key, uint32_t* type,
                                 uint8_t* buffer, uint32_t* size, uint32_t flags);

// One typed property of a package, as the store keeps it.
struct driver_package_property {
    uint32_t pid = 0;
    uint32_t type = 0;
    std::string value;
};
// Writes a package into the store as an import would: its folder (a bare
// name) and properties. The folder's files are the caller's.
bool driver_store_put_package(std::u16string_view package, const std::vector<driver_package_property>& props);
// The package folder that published the INF name (oemN.inf), or empty.
std::u16string driver_store_package_of(std::u16string_view published_inf);

// Makes "SETUPAPI.DLL" and "drvstore.dll" present (again) as in-process libraries.
void add_setupapi_libraries();

}  // namespace win
