// known_crash_tables.h: the fixed data the crash classifier matches the
// process's modules and the fault site against. Names are compared in lower
// case; the tables keep them as published.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace cl {

struct program_record {
    const char16_t* module;        // file name, or its beginning for the prefix table
    const char16_t* folder_part;   // null: any folder
    const char16_t* program;       // shown to the user
};

struct crash_site {
    const char16_t* module;
    uint64_t offset;               // decimal byte offset from the module's base
    const char16_t* function;      // the "exfunc" value
    bool upload_forbidden;
};

const std::vector<std::u16string_view>& hook_modules();
inline constexpr std::u16string_view hook_prefixes[] = {u"ltc_help64", u"keycrypt64"};
const std::vector<program_record>& program_modules();
const std::vector<program_record>& program_prefixes();
inline constexpr program_record suspect_modules[] = {
    {u"kbdhook.dll", u"mmbplayer", nullptr},
    {u"mgking0.dll", u"system32", nullptr},
    {u"sdata.dll", u"srtserv", nullptr},
    {u"win64cert.dll", u"programdata\\wincert", nullptr},
};
inline constexpr std::u16string_view tablet_modules[] = {u"tiptsf.dll", u"quickgesture64.dll"};
inline constexpr std::u16string_view wine_module = u"winex11.drv";
const std::vector<crash_site>& crash_sites();

}  // namespace cl
