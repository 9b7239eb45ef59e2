// kezconfig_tlb.h: the tray program's type library, compiled into the
// program as its TYPELIB resource 1: the identifiers of the library and of
// its four dispatch interfaces.
#pragma once

#include "platform/com/type_library.h"

namespace demon {

inline constexpr com::guid libid_kezconfig = {0x73064E17, 0xA149, 0x47D7, {0xAA, 0x97, 0x7B, 0x8B, 0x45, 0xDB, 0x33, 0x8E}};
// Also the class id of the configuration object: there is no separate one.
inline constexpr com::guid iid_ikezconfig = {0xA56B357E, 0x7D66, 0x474A, {0x8C, 0xA1, 0xC9, 0x09, 0x10, 0x9C, 0x88, 0xAF}};
inline constexpr com::guid iid_ikez_ras_entry = {0xCC46DD57, 0x6244, 0x4470, {0xBB, 0xB7, 0x75, 0x74, 0xD9, 0x9A, 0x5E, 0x24}};
inline constexpr com::guid iid_ikez_netcard_entry = {0x67B55F86, 0x6F2D, 0x4F2C, {0xAA, 0x8C, 0xD0, 0x89, 0x9B, 0x78, 0x7B, 0x00}};
inline constexpr com::guid iid_i_ini_file = {0x5C2C82BF, 0x12AA, 0x4880, {0xBC, 0xDB, 0xB2, 0x60, 0x38, 0x08, 0xC0, 0x54}};

inline constexpr char16_t config_prog_id[] = u"Korvalune.Config";

extern const com::tlb_library kezconfig_tlb;

// Links kezconfig_tlb into the running program as TYPELIB resource 1.
void link_type_library_resource();

}  // namespace demon
