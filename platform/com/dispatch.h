// dispatch.h: OLE automation's late binding: IDispatch with its call
// parameters and exception record, the type information and type library
// interfaces, and the result codes of dispatch.
#pragma once

#include <cstdint>

#include "platform/com/com.h"
#include "platform/com/variant.h"

namespace com {

inline constexpr hresult disp_e_unknowninterface = make_hresult(0x80020001);
inline constexpr hresult disp_e_membernotfound = make_hresult(0x80020003);
inline constexpr hresult disp_e_paramnotfound = make_hresult(0x80020004);
inline constexpr hresult disp_e_unknownname = make_hresult(0x80020006);
inline constexpr hresult disp_e_nonamedargs = make_hresult(0x80020007);
inline constexpr hresult disp_e_exception = make_hresult(0x80020009);
inline constexpr hresult disp_e_badindex = make_hresult(0x8002000B);
inline constexpr hresult disp_e_badparamcount = make_hresult(0x8002000E);
inline constexpr hresult disp_e_paramnotoptional = make_hresult(0x8002000F);
inline constexpr hresult type_e_elementnotfound = make_hresult(0x8002802B);
inline constexpr hresult type_e_cantloadlibrary = make_hresult(0x80029C4A);

inline constexpr uint16_t dispatch_method = 0x1;
inline constexpr uint16_t dispatch_propertyget = 0x2;
inline constexpr uint16_t dispatch_propertyput = 0x4;
inline constexpr uint16_t dispatch_propertyputref = 0x8;
inline constexpr int32_t dispid_unknown = -1;
inline constexpr int32_t dispid_propertyput = -3;

// DISPPARAMS: the arguments in reverse order (the last one first), then
// the ids of the named ones among the first named_count.
struct disp_params {
    variant* args = nullptr;
    int32_t* named_args = nullptr;
    uint32_t count = 0;
    uint32_t named_count = 0;
};

// EXCEPINFO, as a member that fails with disp_e_exception fills it.
struct excep_info {
    uint16_t code = 0;
    uint16_t reserved = 0;
    bstr source = nullptr;
    bstr description = nullptr;
    bstr help_file = nullptr;
    uint32_t help_context = 0;
    void* reserved2 = nullptr;
    void* deferred_fill_in = nullptr;
    hresult scode = 0;
};

struct tlb_interface;

// ITypeInfo of a dispatch interface, as far as late binding reads it.
struct itype_info : iunknown {
    // Member name first, then names of its parameters; ids get the DISPID
    // and the parameters' positions; disp_e_unknownname with dispid_unknown
    // in every place that names nothing.
    virtual hresult get_ids_of_names(char16_t** names, uint32_t count, int32_t* ids) = 0;
    // The member's name, then its parameters' names, at most max of them;
    // type_e_elementnotfound for a DISPID that names nothing.
    virtual hresult get_names(int32_t id, bstr* names, uint32_t max, uint32_t* count) = 0;
    // Name and help string of a member, or of the interface for dispid_unknown.
    virtual hresult get_documentation(int32_t id, bstr* name, bstr* help) = 0;
    // The compiled description behind this information.
    virtual const tlb_interface* description() const = 0;

protected:
    ~itype_info() = default;
};
inline constexpr guid iid_itype_info = {0x00020401, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// ITypeLib.
struct itype_lib : iunknown {
    virtual uint32_t get_type_info_count() = 0;
    virtual hresult get_type_info_of_guid(const guid& id, itype_info** out) = 0;
    // Name and help string of the library (index -1) or of its interface at index.
    virtual hresult get_documentation(int32_t index, bstr* name, bstr* help) = 0;

protected:
    ~itype_lib() = default;
};
inline constexpr guid iid_itype_lib = {0x00020402, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// IDispatch.
struct idispatch : iunknown {
    virtual hresult get_type_info_count(uint32_t* count) = 0;
    virtual hresult get_type_info(uint32_t index, uint32_t lcid, itype_info** out) = 0;
    virtual hresult get_ids_of_names(const guid& iid, char16_t** names, uint32_t count, uint32_t lcid,
                                     int32_t* ids) = 0;
    virtual hresult invoke(int32_t id, const guid& iid, uint32_t lcid, uint16_t flags, disp_params* params,
                           variant* result, excep_info* excep, uint32_t* arg_err) = 0;

protected:
    ~idispatch() = default;
};
inline constexpr guid iid_idispatch = {0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr guid iid_null = {};

// Frees the strings of an exception record and zeroes it.
void clear_excep_info(excep_info* e);

}  // namespace com
