// filter_driver.cpp: the list of registered filter drivers, one record per
// handle, under one lock.
#include "platform/ndis/filter_driver.h"

#include <algorithm>
#include <mutex>

#include "platform/machine/text.h"
#include "platform/ndis/registrations.h"
#include "platform/ndis/adapter.h"

namespace ndis {
namespace {
using filter_list = registration_list<registered_filter>;
// The functions below share this one list and take its lock themselves. A filter's handle is its
// record's address, so records must not move while registered.
filter_list& filters()
{
    return registrations<registered_filter>();
}
}  // namespace

// Refusals come in a fixed order: null pointers, header, version, then a name already taken.
// Version 6.20 passes, while 6.19 and 7.0 both give bad_version.
status register_filter_driver(host::driver_object* driver, handle driver_context,
                              const filter_driver_characteristics& characteristics, handle* filter_driver_handle)
{
    if (!driver || !filter_driver_handle)
        return status::invalid_parameter;
    if (!header_is(characteristics.header, object_type_filter_driver_characteristics,
                   filter_characteristics_revision_2, sizeof_filter_driver_characteristics_revision_2))
        return status::bad_characteristics;
    if (characteristics.major_ndis_version != 6 || characteristics.minor_ndis_version < 20)
        return status::bad_version;
    filter_list& l = filters();
    registered_filter copy;
    {
        std::lock_guard<std::mutex> g(l.lock);
        // The name check and the insertion share one hold of the lock; otherwise two drivers
        // registering the same name at once could both find it free.
        for (const registered_filter& f : l.records)
            if (machine::names_equal(f.characteristics.unique_name, characteristics.unique_name))
                return status::failure;
        registered_filter& f = l.records.emplace_back();
        f.filter_driver_handle = &f;
        f.driver = driver;
        f.driver_context = driver_context;
        f.characteristics = characteristics;
        *filter_driver_handle = &f;
        // Attaching works from this copy after the lock is released. The mutex is not recursive,
        // so a call back into find_registered_filter during attach, as register_device makes,
        // would deadlock if it were still held. The handle is already stored for the caller by
        // then.
        copy = f;
    }
    // NDIS attaches the new filter to every adapter there is.
    attach_filter_everywhere(copy);
    return status::success;
}

// The record stays findable while modules detach and is removed only afterwards. A handle that
// matches no record removes nothing.
void deregister_filter_driver(handle filter_driver_handle)
{
    // Every module of the filter is paused and detached before it goes.
    detach_filter_everywhere(filter_driver_handle);
    filter_list& l = filters();
    std::lock_guard<std::mutex> g(l.lock);
    l.records.remove_if([&](const registered_filter& f) { return f.filter_driver_handle == filter_driver_handle; });
}

// Returns copies taken under the lock, so the caller can walk them unlocked, but later
// registrations or removals do not show in them.
std::vector<registered_filter> registered_filters()
{
    filter_list& l = filters();
    std::lock_guard<std::mutex> g(l.lock);
    return {l.records.begin(), l.records.end()};
}

bool find_registered_filter(handle filter_driver_handle, registered_filter& out)
{
    filter_list& l = filters();
    std::lock_guard<std::mutex> g(l.lock);
    auto it = std::find_if(l.records.begin(), l.records.end(),
                           [&](const registered_filter& f) { return f.filter_driver_handle == filter_driver_handle; });
    if (it == l.records.end())
        return false;
    // Copied while the lock is held, so the result outlives the record; when nothing matches, out
    // keeps its old contents.
    out = *it;
    return true;
}

}  // namespace ndis
