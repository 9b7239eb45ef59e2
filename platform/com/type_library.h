// type_library.h: type libraries as tables compiled into a program (its
// TYPELIB resources), LoadTypeLib of the running program's own resource,
// and DispGetIDsOfNames / DispInvoke over a table of member functions.
#pragma once

#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

#include "platform/com/dispatch.h"

namespace com {

enum class member_kind : uint8_t { method, propget, propput };

inline constexpr uint8_t param_in = 0x1, param_out = 0x2, param_retval = 0x4;

// One parameter: its name (null for the unnamed value of a property put),
// its type (vt_bstr, vt_i4, vt_bool, vt_variant, vt_dispatch) and direction;
// a retval parameter is the member's result. For an object result,
// interface names the interface the object answers.
struct tlb_param {
    const char16_t* name;
    uint16_t vt;
    uint8_t flags;
    const guid* interface = nullptr;
};

struct tlb_member {
    int32_t dispid;
    member_kind kind;
    const char16_t* name;
    std::span<const tlb_param> params;
    const char16_t* help;
};

inline constexpr uint32_t typeflag_dual = 0x40, typeflag_nonextensible = 0x80, typeflag_oleautomation = 0x100,
                          typeflag_dispatchable = 0x1000;

// A dispatch interface; its members in declaration order, which is also the
// order of its table of member functions.
struct tlb_interface {
    guid iid;
    const char16_t* name;
    const char16_t* help;
    uint32_t flags;
    std::span<const tlb_member> members;
};

struct tlb_library {
    guid id;
    uint16_t major, minor;
    uint32_t lcid;
    const char16_t* name;
    const char16_t* help;
    std::span<const tlb_interface> interfaces;
};

// Links a compiled library into the running program as its TYPELIB resource
// with the number; a second library under one number replaces the first.
void add_type_library_resource(uint32_t number, const tlb_library* library);
// LoadTypeLib of "<module path>\<number>": the module must be the running
// program (its Windows path, names compared without regard to case; an
// empty path when the program lies outside the machine root and so has
// none). type_e_cantloadlibrary for another file or a number that no
// resource has.
hresult load_type_lib(const char16_t* path, itype_lib** out);

// DispGetIDsOfNames over the type information.
hresult disp_get_ids_of_names(itype_info* info, char16_t** names, uint32_t count, int32_t* ids);

// A member's call: the arguments converted to their declared types, in
// declaration order (the result parameter left out), and the result
// variant, empty on entry, that a member with a result fills.
using member_fn = hresult (*)(void* object, variant* args, variant* result);

// DispInvoke: finds the member the DISPID and flags name in the type
// information, checks the argument count (disp_e_badparamcount), converts
// every argument to its declared type (disp_e_typemismatch with arg_err at
// the failing argument's place in params), calls the member at the same
// position of members and returns its result. A property put needs its
// value as the one named argument dispid_propertyput (or unnamed); other
// named arguments answer disp_e_nonamedargs.
hresult disp_invoke(void* object, std::span<const member_fn> members, itype_info* info, int32_t id, uint16_t flags,
                    disp_params* params, variant* result, excep_info* excep, uint32_t* arg_err);

// A member function of a class as a member_fn: in parameters are taken
// from the converted arguments (bstr, int32_t, const variant&, idispatch*),
// an out parameter (bstr*, variant*, idispatch**) is the result.
namespace detail {

template <class T>
struct in_arg;
template <>
struct in_arg<bstr> {
    static bstr get(variant& v) { return v.bstr_val; }
};
template <>
struct in_arg<int32_t> {
    static int32_t get(variant& v) { return v.l_val; }
};
template <>
struct in_arg<const variant&> {
    static const variant& get(variant& v) { return v; }
};
template <>
struct in_arg<idispatch*> {
    static idispatch* get(variant& v) { return static_cast<idispatch*>(static_cast<void*>(v.punk_val)); }
};

template <class T>
struct out_arg;
template <>
struct out_arg<bstr*> {
    static bstr* get(variant& r)
    {
        r.vt = vt_bstr;
        r.bstr_val = nullptr;
        return &r.bstr_val;
    }
};
template <>
struct out_arg<variant*> {
    static variant* get(variant& r) { return &r; }
};
template <>
struct out_arg<idispatch**> {
    static idispatch** get(variant& r)
    {
        r.vt = vt_dispatch;
        r.punk_val = nullptr;
        return reinterpret_cast<idispatch**>(&r.punk_val);
    }
};

template <class T>
constexpr bool is_out = std::is_pointer_v<T> && !std::is_same_v<T, bstr> && !std::is_same_v<T, idispatch*>;

template <class T>
decltype(auto) arg_at(variant* args, size_t i, variant* result)
{
    if constexpr (is_out<T>)
        return out_arg<T>::get(*result);
    else
        return in_arg<T>::get(args[i]);
}

template <auto Fn>
struct member_call;
template <class C, class... A, hresult (C::*Fn)(A...)>
struct member_call<Fn> {
    template <size_t... I>
    static hresult run(C* object, variant* args, variant* result, std::index_sequence<I...>)
    {
        return (object->*Fn)(arg_at<A>(args, I, result)...);
    }
    static hresult call(void* object, variant* args, variant* result)
    {
        return run(static_cast<C*>(object), args, result, std::index_sequence_for<A...>{});
    }
};

}  // namespace detail

template <auto Fn>
inline constexpr member_fn member = &detail::member_call<Fn>::call;

}  // namespace com
