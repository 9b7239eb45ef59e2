// image_path.h: where the OS loader finds a driver: the driver's service key
// and the image path in it, mapped from its Windows spelling to a file in
// the machine root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/nt/status.h"

namespace host {

// "\Registry\Machine\SYSTEM\CurrentControlSet\Services\<service>".
std::u16string service_key_path(std::u16string_view service);

// The image path in the Windows form the loader accepts: "\SystemRoot\x",
// "%SystemRoot%\x" and a relative "x" (all below the system root),
// "\??\C:\x" and "C:\x". The result is a drive-absolute path; an empty path
// or an object path of another kind gives object_path_syntax_bad.
nt::status expand_image_path(std::u16string_view image_path, std::u16string_view system_root,
                             std::u16string& windows_path);

// The system root of the machine (its registry's "SystemRoot"; "C:\Windows"
// when the value is missing).
std::u16string machine_system_root();

// The service's ImagePath (REG_SZ or REG_EXPAND_SZ) as written there:
// object_name_not_found when the key or the value is missing.
nt::status read_image_path(std::u16string_view service, std::u16string& image_path);

// Makes the service key of a kernel driver (Type 1, Start 3) unless it
// exists; for a driver loaded from a file named on the command line.
nt::status ensure_service_key(std::u16string_view service);

// The file name part of a path ("korvalune6.sys" of "\SystemRoot\...\korvalune6.sys").
std::u16string_view image_file_name(std::u16string_view windows_path);

}  // namespace host
