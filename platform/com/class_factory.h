// class_factory.h: the class object of a class served in-process for the
// whole run: it lives as long as the process and makes a new object of the
// class per request, handing out the asked interface.
#pragma once

#include "platform/com/com.h"

namespace com {

// Object is made with new and a reference count of one; Primary is the
// interface through which it is asked and released.
template <class Object, class Primary>
class process_class_factory final : public iclass_factory {
public:
    hresult query_interface(const guid& iid, void** out) override
    {
        if (!out) return e_pointer;
        if (iid == iid_iunknown || iid == iid_iclass_factory) {
            *out = static_cast<iclass_factory*>(this);
            return s_ok;
        }
        *out = nullptr;
        return e_nointerface;
    }
    uint32_t add_ref() override { return 1; }
    uint32_t release() override { return 1; }
    hresult create_instance(iunknown* outer, const guid& iid, void** out) override
    {
        if (outer) return class_e_noaggregation;
        Primary* object = new Object;
        const hresult h = object->query_interface(iid, out);
        object->release();
        return h;
    }
    hresult lock_server(bool) override { return s_ok; }
};

}  // namespace com
