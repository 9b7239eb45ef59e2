// dispatch_object.h: the reference counting and IDispatch that every
// automation object of the tray program shares (over its type information
// from the program's own type library), and the class object that hands out
// the one configuration object.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "platform/com/type_library.h"

namespace cl {

// IUnknown over the dispatch interface I (a tag naming its IID): the
// object answers IUnknown, IDispatch and, once its set-up has made the
// interface id valid, I itself.
template <class I>
class iunknown : public com::idispatch {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        if (iid == com::iid_iunknown || iid == com::iid_idispatch || (interface_id_valid && iid == interface_id)) {
            add_ref();
            *out = static_cast<com::idispatch*>(this);
            return com::s_ok;
        }
        refused(iid);
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return uint32_t(++reference_count); }
    uint32_t release() override
    {
        const int32_t left = --reference_count;
        if (left == 0) delete this;
        return uint32_t(left);
    }
    int32_t references() const { return reference_count.load(); }

    com::guid interface_id{};
    bool interface_id_valid = false;

protected:
    virtual ~iunknown() = default;
    // Told of every interface the object refuses; the program's classes
    // do nothing there.
    virtual void refused(const com::guid&) {}

private:
    std::atomic<int32_t> reference_count{0};
};

// IDispatch over the stored type information: names through it, calls
// through the class's table of member functions (members()). Without type
// information every operation answers e_notimpl.
template <class I>
class idispatch : public iunknown<I> {
public:
    com::hresult get_type_info_count(uint32_t* count) override
    {
        if (!type_information) return com::e_notimpl;
        if (!count) return com::e_pointer;
        *count = 1;
        return com::s_ok;
    }
    com::hresult get_type_info(uint32_t index, uint32_t, com::itype_info** out) override
    {
        if (index != 0) return com::disp_e_badindex;
        if (!type_information) return com::e_notimpl;
        if (!out) return com::e_pointer;
        type_information->add_ref();
        *out = type_information;
        return com::s_ok;
    }
    com::hresult get_ids_of_names(const com::guid&, char16_t** names, uint32_t count, uint32_t,
                                  int32_t* ids) override
    {
        if (!type_information) return com::e_notimpl;
        return com::disp_get_ids_of_names(type_information, names, count, ids);
    }
    // A property get of a member that is no property (a script testing
    // whether a method exists) answers whether the DISPID names anything.
    com::hresult invoke(int32_t id, const com::guid&, uint32_t, uint16_t flags, com::disp_params* params,
                        com::variant* result, com::excep_info* excep, uint32_t* arg_err) override
    {
        if (!type_information) return com::e_notimpl;
        const com::hresult h = com::disp_invoke(dynamic_cast<void*>(this), members(), type_information, id, flags,
                                                params, result, excep, arg_err);
        if (h != com::disp_e_membernotfound || flags != com::dispatch_propertyget) return h;
        com::bstr name = nullptr;
        uint32_t count = 0;
        const com::hresult named = type_information->get_names(id, &name, 1, &count);
        const bool exists = count == 1 && com::sys_string_len(name) > 0;
        com::sys_free_string(name);
        if (result) {
            com::variant_clear(result);
            result->vt = com::vt_bool;
            result->bool_val = exists ? -1 : 0;
        }
        return named;
    }

    com::itype_lib* type_library = nullptr;   // not owned
    com::guid type_info_guid{};
    com::itype_info* type_information = nullptr;   // owned
    int32_t baseline_count = 0;

protected:
    ~idispatch() override
    {
        if (type_information) type_information->release();
    }
    // The member functions of I in declaration order.
    virtual std::span<const com::member_fn> members() const = 0;
};

// The base of class objects: whether the server may unload.
class com_factory_base {
public:
    virtual bool can_unload() = 0;

protected:
    ~com_factory_base() = default;
};

// The class object of an automation class with one object for every
// client: a single static instance, never counted or deleted.
template <class Object>
class class_factory final : public com_factory_base, public com::iclass_factory {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        *out = nullptr;
        if (iid != com::iid_iunknown && iid != com::iid_iclass_factory) return com::e_nointerface;
        *out = static_cast<com::iclass_factory*>(this);
        return com::s_ok;
    }
    uint32_t add_ref() override { return 1; }
    uint32_t release() override { return 0; }
    // Only IUnknown and IDispatch: clients bind late.
    com::hresult create_instance(com::iunknown*, const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        *out = nullptr;
        if (iid != com::iid_iunknown && iid != com::iid_idispatch) return com::e_nointerface;
        if (!object) return com::e_fail;
        object->add_ref();
        *out = static_cast<com::idispatch*>(object);
        return com::s_ok;
    }
    com::hresult lock_server(bool lock) override
    {
        locked = lock;
        return com::s_ok;
    }
    bool can_unload() override
    {
        return (!object || object->references() <= object->baseline_count) && !locked;
    }

    bool locked = false;
    uint32_t cookie = 0;
    com::itype_lib* type_library = nullptr;
    Object* object = nullptr;
};

}  // namespace cl
