// sample_object.h: a small automation class for the dispatch and local
// server tests: its compiled type library, its member table and an object
// that dispatches through them.
#pragma once

#include <atomic>
#include <string>

#include "platform/com/type_library.h"
#include "platform/gui/window_system.h"
#include "platform/win32/file/folders.h"

namespace sample {

// The three ids differ only in the last digit of the first field (C, D, E). The object answers
// iid_sample but not iid_other, which gives a test an interface that is refused.
inline constexpr com::guid iid_sample = {0x1F0A2B3C, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
inline constexpr com::guid iid_other = {0x1F0A2B3D, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};
inline constexpr com::guid library_id = {0x1F0A2B3E, 0x4D5E, 0x4F60, {0x81, 0x92, 0xA3, 0xB4, 0xC5, 0xD6, 0xE7, 0xF8}};

// A parameter marked retval is not an argument for a dispatch caller: it comes back through the
// result of invoke. Reading name therefore takes no arguments, and add takes two.
inline constexpr com::tlb_param name_get[] = {{u"val", com::vt_bstr, com::param_out | com::param_retval}};
// The value of a property put has no name of its own, hence the null.
inline constexpr com::tlb_param name_put[] = {{nullptr, com::vt_bstr, com::param_in}};
inline constexpr com::tlb_param add_params[] = {{u"a", com::vt_i4, com::param_in},
                                                {u"b", com::vt_i4, com::param_in},
                                                {u"sum", com::vt_i4, com::param_out | com::param_retval}};
inline constexpr com::tlb_param flag_put[] = {{nullptr, com::vt_bool, com::param_in}};
inline constexpr com::tlb_param echo_params[] = {{u"v", com::vt_variant, com::param_in},
                                                 {u"r", com::vt_variant, com::param_out | com::param_retval}};
// The last field says which interface the returned dispatch pointer has.
inline constexpr com::tlb_param child_get[] = {
    {u"c", com::vt_dispatch, com::param_out | com::param_retval, &iid_sample}};
inline constexpr com::tlb_param thread_get[] = {{u"t", com::vt_i4, com::param_out | com::param_retval}};

// The order of the rows matters, as member_functions lists its functions in the same order. The
// getter and the setter of name share id 901, so the flags of the call decide between them.
inline constexpr com::tlb_member members[] = {
    {901, com::member_kind::propget, u"name", name_get, u"the name"},
    {901, com::member_kind::propput, u"name", name_put, u"set the name"},
    {902, com::member_kind::method, u"add", add_params, u"a + b"},
    {903, com::member_kind::propput, u"flag", flag_put, u"set the flag"},
    {904, com::member_kind::method, u"echo", echo_params, u"the value back"},
    {905, com::member_kind::propget, u"child", child_get, u"a new object"},
    {906, com::member_kind::propget, u"thread", thread_get, u"the thread of the call"},
    {907, com::member_kind::method, u"unbuilt", {}, u"a member without a function"},
};
inline constexpr com::tlb_interface interfaces[] = {
    {iid_sample, u"isample", u"Sample Interface", com::typeflag_dual | com::typeflag_oleautomation, members}};
inline constexpr com::tlb_library library = {library_id, 1, 0, 0x409, u"sample_lib", u"Sample Type Library", interfaces};

// A counted object that starts with one reference, owned by whoever created it. The destructor is
// private, so it can live only on the heap and end only through release.
class object final : public com::idispatch {
public:
    // The object keeps its own reference to the type information until its destructor. The pointer
    // is used at once, so it must not be null, which type_info can return.
    explicit object(com::itype_info* i) : info(i) { info->add_ref(); }

    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        // The three ids give the same pointer, since idispatch is the only base. The new reference
        // belongs to the caller.
        if (iid == com::iid_iunknown || iid == com::iid_idispatch || iid == iid_sample) {
            add_ref();
            *out = static_cast<com::idispatch*>(this);
            return com::s_ok;
        }
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    uint32_t release() override
    {
        // The count is kept in a local because no member may be read after the object deletes
        // itself.
        const uint32_t left = --refs;
        if (left == 0) delete this;
        return left;
    }
    com::hresult get_type_info_count(uint32_t* count) override
    {
        *count = 1;
        return com::s_ok;
    }
    com::hresult get_type_info(uint32_t index, uint32_t, com::itype_info** out) override
    {
        // The count reported above is 1, so index 0 is the only valid one.
        if (index != 0) return com::disp_e_badindex;
        info->add_ref();
        *out = info;
        return com::s_ok;
    }
    com::hresult get_ids_of_names(const com::guid&, char16_t** names, uint32_t count, uint32_t, int32_t* ids) override
    {
        return com::disp_get_ids_of_names(info, names, count, ids);
    }
    // Defined after the class, because the function table it passes on needs the complete type.
    com::hresult invoke(int32_t id, const com::guid&, uint32_t, uint16_t flags, com::disp_params* params,
                        com::variant* result, com::excep_info* excep, uint32_t* arg_err) override;

    // The caller owns the new string and frees it. It is allocated by length, so zeros inside the
    // name are kept.
    com::hresult get_name(com::bstr* out)
    {
        *out = com::sys_alloc_string_len(name.data(), uint32_t(name.size()));
        return com::s_ok;
    }
    com::hresult put_name(com::bstr value)
    {
        name.assign(value, com::sys_string_len(value));
        return com::s_ok;
    }
    com::hresult add(int32_t a, int32_t b, com::variant* sum)
    {
        // The type is set along with the value, as the variant's reader goes by vt: 2 and 3 give a
        // vt_i4 holding 5.
        sum->vt = com::vt_i4;
        sum->l_val = a + b;
        return com::s_ok;
    }
    com::hresult put_flag(const com::variant& v)
    {
        // True arrives as -1, so the test is for non-zero. The type is not looked at here: the
        // value must already be the vt_bool its table row declares.
        flag = v.bool_val != 0;
        return com::s_ok;
    }
    // variant_copy clears the target first, so r must be a valid variant, and a string is
    // duplicated, not shared.
    com::hresult echo(const com::variant& v, com::variant* r) { return com::variant_copy(r, &v); }
    // The child's first reference passes straight to the caller. It shares the type information
    // but has its own name and flag.
    com::hresult get_child(com::idispatch** out)
    {
        *out = new object(info);
        return com::s_ok;
    }
    com::hresult get_thread(com::variant* out)
    {
        // Read inside the call, so a test can tell which thread the method really ran on.
        out->vt = com::vt_i4;
        out->l_val = int32_t(gui::get_current_thread_id());
        return com::s_ok;
    }

    std::u16string name = u"first";
    bool flag = false;

private:
    ~object() { info->release(); }
    com::itype_info* info;
    // Atomic, since references may be taken and dropped on different threads.
    std::atomic<uint32_t> refs{1};
};

// One entry for each row of members, in the same order. A row added there needs its function at
// the same place here. The last entry is null for unbuilt, a member that can be looked up but has
// nothing to call.
inline constexpr com::member_fn member_functions[] = {
    com::member<&object::get_name>, com::member<&object::put_name>, com::member<&object::add>,
    com::member<&object::put_flag>, com::member<&object::echo>,     com::member<&object::get_child>,
    com::member<&object::get_thread>, nullptr,
};

inline com::hresult object::invoke(int32_t id, const com::guid&, uint32_t, uint16_t flags, com::disp_params* params,
                                   com::variant* result, com::excep_info* excep, uint32_t* arg_err)
{
    return com::disp_invoke(this, member_functions, info, id, flags, params, result, excep, arg_err);
}

// The sample interface's type information, from the library linked as
// resource 7 of the running program.
inline com::itype_info* type_info()
{
    // The number must match the "\\7" at the end of the path below, which picks the resource to
    // load.
    com::add_type_library_resource(7, &library);
    char16_t own[260] = {};
    // A null module means the running program. The result is the length without the terminator, so
    // only that part of the buffer goes into the path.
    const uint32_t n = win::get_module_file_name_w(nullptr, own, 260);
    const std::u16string path = std::u16string(own, n) + u"\\7";
    com::itype_lib* lib = nullptr;
    if (com::failed(com::load_type_lib(path.c_str(), &lib))) return nullptr;
    com::itype_info* info = nullptr;
    lib->get_type_info_of_guid(iid_sample, &info);
    // The type information has its own reference and stays usable without lib. The caller owns it:
    // an object built from it adds another reference, so the caller still releases this one.
    lib->release();
    return info;
}

}  // namespace sample
