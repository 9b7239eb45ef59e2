// kezconfig_tlb.cpp: the type library's table: for each interface its
// members in declaration order with their DISPIDs, kinds, parameters and
// help strings.
#include "demon/automation/kezconfig_tlb.h"

namespace demon {

namespace {

using com::member_kind;
using com::tlb_member;
using com::tlb_param;

// A parameter marked ret is the member's return value. A late-bound caller gets it as the result
// of the call and does not pass it, so param_get takes one argument and kez_command_params also
// takes one.
constexpr uint8_t in = com::param_in, ret = com::param_out | com::param_retval;
constexpr uint16_t bstr_t = com::vt_bstr, var_t = com::vt_variant, long_t = com::vt_i4;

// ikezconfig
constexpr tlb_param param_get[] = {{u"param_name", bstr_t, in}, {u"val", bstr_t, ret}};
// The last parameter of a property put is the new value and has no name, hence the nullptr. A
// caller marks that argument with dispid_propertyput instead; the same holds for the other put
// lists below.
constexpr tlb_param param_put[] = {{u"param_name", bstr_t, in}, {nullptr, bstr_t, in}};
constexpr tlb_param action_params[] = {{u"name", bstr_t, in}};
// A vt_dispatch result carries the interface id of the object as a fourth field, so that a client
// reading the type library learns which of the interfaces below it receives.
constexpr tlb_param ras_entry_get[] = {{u"re", com::vt_dispatch, ret, &iid_ikez_ras_entry}};
constexpr tlb_param netcard_entry_get[] = {{u"ne", com::vt_dispatch, ret, &iid_ikez_netcard_entry}};
constexpr tlb_param variant_put[] = {{nullptr, var_t, in}};
constexpr tlb_param ini_file_get[] = {{u"i", com::vt_dispatch, ret, &iid_i_ini_file}};
// start_dir is a variant, not a long, so a script may pass a number or text. Text that is no
// number, such as "abc", is answered with e_invalidarg.
constexpr tlb_param open_file_dialog_get[] = {{u"filter", bstr_t, in}, {u"start_dir", var_t, in}, {u"sfile", bstr_t, ret}};
constexpr tlb_param kez_command_params[] = {{u"cmd", bstr_t, in}, {u"rsp", bstr_t, ret}};
constexpr tlb_param ports_get[] = {{u"cnt", var_t, ret}};
constexpr tlb_param port_name_get[] = {{u"index", long_t, in}, {u"n", bstr_t, ret}};
constexpr tlb_param port_skin_refresh_params[] = {
    {u"index", long_t, in}, {u"outfile", bstr_t, in}, {u"outfullname", bstr_t, ret}};
constexpr tlb_param port_skin_variables_get[] = {{u"index", long_t, in}, {u"v", bstr_t, ret}};
// Shared by port_open and port_start_disp_timer. val is a variant because scripts pass either a
// boolean or the words true and false as text.
constexpr tlb_param port_open_params[] = {{u"index", long_t, in}, {u"val", var_t, in}};
constexpr tlb_param query_info_params[] = {{u"name", bstr_t, in}, {u"v", bstr_t, ret}};
// Shared by the reads of is_fullscreen and language, which return different types through it: a
// boolean for the first and a 32-bit integer for the second.
constexpr tlb_param variant_result[] = {{u"v", var_t, ret}};
constexpr tlb_param stop_child_params[] = {{u"_id", bstr_t, in}, {u"v", var_t, ret}};
constexpr tlb_param restore_defaults_params[] = {{u"b", var_t, in}};
// flags is a variant, so both the number 0 and the text "0" are accepted. The number 1 gives
// e_invalidarg, and text that is no number gives a type mismatch.
constexpr tlb_param current_connections_params[] = {{u"flags", var_t, in}, {u"res", bstr_t, ret}};

// A property that can be read and written has two rows with the same DISPID, and the kind tells
// them apart, as with 801 for param. The numbers are not contiguous: 818 and 819 name no member,
// and reading 818 is answered with type_e_elementnotfound. Scripts and clients may bind by number,
// so an existing DISPID has to keep its meaning.
constexpr tlb_member config_members[] = {
    {801, member_kind::propget, u"param", param_get, u"returns config param value"},
    {801, member_kind::propput, u"param", param_put, u"set config param to value"},
    {802, member_kind::method, u"action", action_params, u"perform action indicated by name"},
    {803, member_kind::propget, u"ras_entry", ras_entry_get, u"returns RAS entry object"},
    {804, member_kind::propget, u"netcard_entry", netcard_entry_get, u"returns netcard entry object"},
    {805, member_kind::propput, u"test_mode", variant_put, u"activate dialog test mode"},
    {806, member_kind::propget, u"ini_file", ini_file_get, u"returns ini file object"},
    {807, member_kind::propget, u"open_file_dialog", open_file_dialog_get, u"start open file name dialog"},
    {808, member_kind::method, u"kez_command", kez_command_params, u"execute kez command, return result as string"},
    {809, member_kind::propget, u"ports", ports_get, u"get number of ports"},
    {810, member_kind::propget, u"port_name", port_name_get, u"get friendly of port"},
    {811, member_kind::method, u"port_skin_refresh", port_skin_refresh_params,
     u"refresh skin, return full path+filename of output file"},
    {812, member_kind::propget, u"port_skin_variables", port_skin_variables_get, u"get all skin variables"},
    {813, member_kind::method, u"port_open", port_open_params, u"open/close port, true=open"},
    {814, member_kind::method, u"port_start_disp_timer", port_open_params, u"start/stop disp_timer, true=start"},
    {815, member_kind::method, u"query_info", query_info_params, u"query_info(name)"},
    {816, member_kind::propget, u"is_fullscreen", variant_result, u"is_fullscreen"},
    {817, member_kind::method, u"stop_child", stop_child_params, u"stop_child(id); returns true, if child should stop"},
    {820, member_kind::method, u"restore_defaults", restore_defaults_params,
     u"restore_defaults(b); b == false: protocols, b == true: programs"},
    {821, member_kind::propget, u"language", variant_result, u"var x = language"},
    {821, member_kind::propput, u"language", variant_put, u"language = x"},
    {822, member_kind::method, u"current_connections", current_connections_params,
     u"str = current_connections(flags); returns list of current connections, flag is reserved and should be 0"},
};

// ikez_ras_entry and ikez_netcard_entry
constexpr tlb_param length_get[] = {{u"len", var_t, ret}};
// Used for name in both entry interfaces and also for router_info of the network cards, since each
// takes an index and returns text. Indexes start at 0: with a length of 2, the valid ones are 0
// and 1.
constexpr tlb_param name_get[] = {{u"index", long_t, in}, {u"n", bstr_t, ret}};
constexpr tlb_param index_value_get[] = {{u"index", long_t, in}, {u"val", var_t, ret}};
constexpr tlb_param index_value_put[] = {{u"index", long_t, in}, {nullptr, var_t, in}};
// prop takes two keys, the index of the entry and the name of the property. In the put list the
// unnamed value follows as the third parameter.
constexpr tlb_param prop_get[] = {{u"index", long_t, in}, {u"name", bstr_t, in}, {u"val", var_t, ret}};
constexpr tlb_param prop_put[] = {{u"index", long_t, in}, {u"name", bstr_t, in}, {nullptr, var_t, in}};

// The DISPIDs start at 801 again, because they need to be unique only within one interface. A
// number therefore means nothing without the interface it is used on.
constexpr tlb_member ras_members[] = {
    {801, member_kind::propget, u"length", length_get, u"get number of entries"},
    {802, member_kind::propget, u"name", name_get, u"get name of entry"},
    {803, member_kind::propget, u"status", index_value_get, u"get shaping status of RAS entry: 0=ask, 1=no, 2=yes"},
    {803, member_kind::propput, u"status", index_value_put, u"set shaping status"},
    {804, member_kind::propget, u"medium", index_value_get, u"get shaping medium of RAS entry"},
    {804, member_kind::propput, u"medium", index_value_put, u"set shaping medium"},
    {805, member_kind::propget, u"budget", index_value_get, u"get budget used for RAS entry"},
    {805, member_kind::propput, u"budget", index_value_put, u"set budget used for RAS entry"},
    {806, member_kind::propget, u"prop", prop_get, u"get property name for RAS entry"},
    {806, member_kind::propput, u"prop", prop_put, u"set property name for RAS entry to val"},
};

// This list runs parallel to ras_members only up to 804. Here 805 is router_info, which moves
// budget from 805 to 806 and prop from 806 to 807, so numbers cannot be carried over from one
// interface to the other.
constexpr tlb_member netcard_members[] = {
    {801, member_kind::propget, u"length", length_get, u"get number of entries"},
    {802, member_kind::propget, u"name", name_get, u"get name of entry"},
    {803, member_kind::propget, u"status", index_value_get,
     u"get binding status for network card: 0=auto, 1=no, 2=yes"},
    {803, member_kind::propput, u"status", index_value_put, u"set binding status"},
    {804, member_kind::propget, u"medium", index_value_get, u"get shaping medium of network card"},
    {804, member_kind::propput, u"medium", index_value_put, u"set shaping medium"},
    {805, member_kind::propget, u"router_info", name_get, u"get router info for component"},
    {806, member_kind::propget, u"budget", index_value_get, u"get budget used for network card"},
    {806, member_kind::propput, u"budget", index_value_put, u"set budget used for network card"},
    {807, member_kind::propget, u"prop", prop_get, u"get property name for for network card"},
    {807, member_kind::propput, u"prop", prop_put, u"set property name for network card"},
};

// i_ini_file
constexpr tlb_param open_params[] = {{u"name", bstr_t, in}, {u"section", bstr_t, in}};
// The index counts the keys of the opened section from 0. For a section holding a and path, index
// 1 gives path; comment lines are not counted.
constexpr tlb_param key_get[] = {{u"index", long_t, in}, {u"val", bstr_t, ret}};
constexpr tlb_param value_get[] = {{u"key", bstr_t, in}, {u"val", bstr_t, ret}};
constexpr tlb_param value_put[] = {{u"key", bstr_t, in}, {nullptr, bstr_t, in}};
constexpr tlb_param query_get[] = {
    {u"name", bstr_t, in}, {u"section", bstr_t, in}, {u"key", bstr_t, in}, {u"val", bstr_t, ret}};
// set is a method and not a property put, so its val is an ordinary named argument, and a caller
// passes all four without dispid_propertyput.
constexpr tlb_param set_params[] = {
    {u"name", bstr_t, in}, {u"section", bstr_t, in}, {u"key", bstr_t, in}, {u"val", bstr_t, in}};
constexpr tlb_param del_params[] = {{u"name", bstr_t, in}, {u"section", bstr_t, in}, {u"key", bstr_t, in}};
constexpr tlb_param text_result[] = {{u"val", bstr_t, ret}};

// The rows follow the order of the methods in ini_file_ole, with the get of value before its put.
// A new member has to be added at the same place in both. Members with an empty parameter list
// take no argument and return nothing.
constexpr tlb_member ini_members[] = {
    {801, member_kind::method, u"open", open_params,
     u"open a section in .INI file in Korvalune installation directory"},
    {802, member_kind::propget, u"length", length_get, u"get number of entries"},
    {803, member_kind::propget, u"key", key_get, u"get a key"},
    {804, member_kind::propget, u"value", value_get, u"get value of a key"},
    {804, member_kind::propput, u"value", value_put, u"set value of a key"},
    {805, member_kind::method, u"delete_section", {}, u"delete section"},
    {806, member_kind::method, u"flush", {}, u"flush INI-file"},
    {807, member_kind::propget, u"query", query_get, u"get value of key in section of .INI file"},
    {808, member_kind::method, u"set", set_params, u"set value of key in section of .INI file"},
    {809, member_kind::method, u"del", del_params, u"delete key in section of .INI file"},
    {810, member_kind::method, u"refresh", {}, u"reload .INI file from disk"},
    {811, member_kind::propget, u"section_as_json", text_result, u"get section as json"},
};

// A dual interface can be called through its vtable as well as through IDispatch. The order of the
// rows in a member list is then part of the binary contract, not just a matter of layout.
constexpr uint32_t dispatch_flags = com::typeflag_dual | com::typeflag_oleautomation | com::typeflag_dispatchable;

// Each row ties an interface id to its names, flags and member list. Only the configuration
// interface is also nonextensible, which states that its objects offer no members beyond those
// listed.
constexpr com::tlb_interface interfaces[] = {
    {iid_ikezconfig, u"ikezconfig", u"Tumo Config Interface", dispatch_flags | com::typeflag_nonextensible,
     config_members},
    {iid_ikez_ras_entry, u"ikez_ras_entry", u"Korvalune RAS Entries", dispatch_flags, ras_members},
    {iid_ikez_netcard_entry, u"ikez_netcard_entry", u"Korvalune Network Adapter Bindungs", dispatch_flags,
     netcard_members},
    {iid_i_ini_file, u"i_ini_file", u"Korvalune .INI file handling", dispatch_flags, ini_members},
};

}  // namespace

// A const object at namespace scope would be local to this file; the extern declaration in the
// header gives it external linkage. 0x409 is the locale id of US English.
const com::tlb_library kezconfig_tlb = {
    libid_kezconfig, 1, 0, 0x409, u"kezconfig_tlb", u"Tumo Config Type Library", interfaces};

// The table is handed over by address. It has static storage, so the pointer stays valid until the
// program ends.
void link_type_library_resource() { com::add_type_library_resource(1, &kezconfig_tlb); }

}  // namespace demon
