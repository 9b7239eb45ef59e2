// device.cpp: control devices made through NDIS: the device and its link on
// the I/O manager, the driver's dispatch routines behind the device's table.
#include "platform/ndis/device.h"

#include <mutex>

#include "platform/ndis/filter_driver.h"
#include "platform/ndis/registrations.h"

namespace ndis {
namespace {
// One record stands for one control device, and its address is the handle the driver gets, so a
// record must stay in place until deregister_device erases it. The link's name is kept because
// removal needs it.
struct registered_device {
    handle filter_driver_handle = nullptr;
    nt::device_object* device = nullptr;
    std::u16string link;
    std::u16string sddl;
};
using device_list = registration_list<registered_device>;
device_list& devices()
{
    return registrations<registered_device>();
}
}  // namespace

// Everything that can be refused from the arguments is checked before the first object is made.
// The filter lookup serves only to prove the handle is registered; the copy it fills is not used
// further.
status register_device(handle filter_driver_handle, const device_object_attributes& attributes,
                       nt::device_object** device, handle* device_handle)
{
    registered_filter filter;
    if (!device || !device_handle || !find_registered_filter(filter_driver_handle, filter))
        return status::invalid_parameter;
    if (!header_is(attributes.header, object_type_device_object_attributes, device_object_attributes_revision_1,
                   sizeof_device_object_attributes_revision_1) ||
        !attributes.major_functions)
        return status::bad_characteristics;
    nt::device_object* d = nullptr;
    nt::status st = nt::create_device(attributes.device_name, &d);
    if (!nt::success(st))
        return from_nt(st);
    // Routines are copied one by one, so the caller's table is not needed after the call. A null
    // entry leaves the slot as create_device set it.
    for (uint32_t major = 0; major < nt::irp_major_count; ++major)
        if (driver_dispatch routine = attributes.major_functions[major])
            d->dispatch[major] = routine;
    st = nt::create_symbolic_link(attributes.symbolic_name, attributes.device_name);
    if (!nt::success(st)) {
        // The device already exists here, so it is deleted to let a failed link leave nothing
        // behind and its name be used again.
        nt::delete_device(d);
        return from_nt(st);
    }
    device_list& l = devices();
    std::lock_guard<std::mutex> g(l.lock);
    registered_device& r = l.records.emplace_back();
    r.filter_driver_handle = filter_driver_handle;
    r.device = d;
    r.link = attributes.symbolic_name;
    r.sddl = attributes.default_sddl;
    *device = d;
    *device_handle = &r;
    return status::success;
}

// The handle is only compared with record addresses, not dereferenced, so null or an unknown
// handle ends the search without effect.
void deregister_device(handle device_handle)
{
    registered_device r;
    {
        device_list& l = devices();
        std::lock_guard<std::mutex> g(l.lock);
        auto it = l.records.begin();
        while (it != l.records.end() && &*it != device_handle)
            ++it;
        if (it == l.records.end())
            return;
        // Copied before the erase, which destroys the record and its link string; both deletions
        // then run with the list unlocked.
        r = *it;
        l.records.erase(it);
    }
    nt::delete_symbolic_link(r.link);
    nt::delete_device(r.device);
}

std::u16string device_sddl(handle device_handle)
{
    device_list& l = devices();
    std::lock_guard<std::mutex> g(l.lock);
    for (const registered_device& r : l.records)
        if (&r == device_handle)
            return r.sddl;
    return {};
}

uint32_t registered_device_count()
{
    device_list& l = devices();
    std::lock_guard<std::mutex> g(l.lock);
    return uint32_t(l.records.size());
}

}  // namespace ndis
