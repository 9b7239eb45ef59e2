// ini_typed.h: the tray program's typed reads of an ini file, each with a
// default that a force flag makes the answer without reading.
#pragma once

#include <string>
#include <string_view>

#include "common/ini/ini_file.h"

namespace demon {

// The value converted to the ANSI code page.
std::string ini_get_astring(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                            std::string_view def, bool force_default);
std::u16string ini_get_wstring(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                               std::u16string_view def, bool force_default);
std::u16string ini_get_wstring_def(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                                   std::u16string def, bool force_default);
// True when the value, read as an unsigned decimal number, is not 0.
bool ini_get_bool(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, bool def,
                  bool force_default);
// The same through the fresh read: a file changed on disk is read again.
bool ini_get_bool_fresh(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, bool def);

}  // namespace demon
