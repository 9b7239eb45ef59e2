// ini_typed.cpp: typed reads with defaults.
#include "demon/system/ini_typed.h"

#include "common/text/convert.h"
#include "common/text/number_scan.h"

namespace demon {

// Answers typed reads of an ini file, falling back to the caller's default. In the string reads
// the force flag is tested before the file is asked, so a forced default does not touch the ini
// object, and a failed read gives the same default. The narrow read converts the wide text it
// finds, but returns its default byte for byte.
std::string ini_get_astring(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                            std::string_view def, bool force_default)
{
    std::u16string v;
    if (force_default || !ini.get_string(section, key, v)) return std::string(def);
    return cl::to_multibyte(cl::cp_acp, v);
}

std::u16string ini_get_wstring(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                               std::u16string_view def, bool force_default)
{
    std::u16string v;
    if (force_default || !ini.get_string(section, key, v)) return std::u16string(def);
    return v;
}

std::u16string ini_get_wstring_def(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                                   std::u16string def, bool force_default)
{
    return ini_get_wstring(ini, section, key, def, force_default);
}

bool ini_get_bool(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, bool def,
                  bool force_default)
{
    return force_default ? def : ini.get_bool(section, key, def);
}

bool ini_get_bool_fresh(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, bool def)
{
    std::u16string v;
    // A stored 0 gives false even when def is true; the default counts only when the read fails.
    return ini.get_string_fresh(section, key, v) ? cl::str_to_uint(v, false) != 0 : def;
}

}  // namespace demon
