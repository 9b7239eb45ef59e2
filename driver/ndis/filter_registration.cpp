// filter_registration.cpp: the filter characteristics and the control
// device's attributes as the driver hands them to NDIS.
#include "driver/ndis/filter_registration.h"

#include "common/format/tformat.h"
#include "common/sysinfo/os_info.h"
#include "common/trace/tracer.h"
#include "driver/control/device_dispatch.h"
#include "driver/control/start_shares.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/nbl_store.h"
#include "driver/ndis/ndis_reader.h"
#include "driver/control/open_tracker.h"
#include "driver/control/sh_event.h"
#include "driver/control/version_text.h"
#include "platform/ndis/device.h"
#include "platform/ndis/filter_driver.h"

// Registers the driver with NDIS as a filter, creates its control device and undoes both at
// unload. register_filter() installs the hooks first, then registers the filter, then calls
// register_device6(), which needs the filter driver handle. The handles live in the_filter, where
// null means not registered; the failure paths and deregister_device6() reset them so that nothing
// is removed twice.
filter_globals the_filter;

// Windows 10, for example, is 1000 and gets 40, while 601 gets 20. register_filter() also derives
// ndis_630_or_later from the result.
uint8_t filter_minor_ndis_version(uint32_t os_version)
{
    return os_version >= 603 ? 40 : os_version == 602 ? 30 : 20;
}

ndis::filter_driver_characteristics filter_characteristics(uint8_t minor_ndis_version)
{
    ndis::filter_driver_characteristics c;
    // Revision and size must agree; revision 2 is the one that has room for the direct OID
    // handlers set below.
    c.header = {ndis::object_type_filter_driver_characteristics, ndis::filter_characteristics_revision_2,
                ndis::sizeof_filter_driver_characteristics_revision_2};
    c.major_ndis_version = 6;
    c.minor_ndis_version = minor_ndis_version;
    c.major_driver_version = uint8_t(product_version_major);
    c.minor_driver_version = uint8_t(product_version_minor);
    c.flags = 0;
    c.friendly_name = filter_friendly_name;
    c.unique_name = filter_unique_name;
    c.service_name = filter_service_name;
    c.set_options = FilterRegisterOptions;
    c.set_filter_module_options = FilterSetModuleOptions;
    c.attach = FilterAttach;
    c.detach = FilterDetach;
    c.restart = FilterRestart;
    c.pause = FilterPause;
    c.send_net_buffer_lists = FilterSendNetBufferLists;
    c.send_net_buffer_lists_complete = FilterSendNetBufferListsComplete;
    c.cancel_send_net_buffer_lists = FilterCancelSendNetBufferLists;
    c.receive_net_buffer_lists = FilterReceiveNetBufferLists;
    c.return_net_buffer_lists = FilterReturnNetBufferLists;
    c.oid_request = FilterOidRequest;
    c.oid_request_complete = FilterOidRequestComplete;
    c.cancel_oid_request = FilterCancelOidRequest;
    c.device_pnp_event_notify = FilterDevicePnPEventNotify;
    c.net_pnp_event = FilterNetPnPEvent;
    c.status_indication = FilterStatus;
    c.direct_oid_request = FilterDirectOidRequest;
    c.direct_oid_request_complete = FilterDirectOidRequestComplete;
    c.cancel_direct_oid_request = FilterCancelDirectOidRequest;
    return c;
}

nt::status register_filter(host::driver_object* driver)
{
    the_filter.driver = driver;
    // The hooks and the driver pointer are in place before NDIS learns of the filter, since it may
    // attach modules and start traffic before the registration call returns.
    cl::set_transfer_block_release_hook(ndis_block_release_hook);
    ndis_map_hook = ndis_block_map_hook;
    packet_data_changed_hook = nbl_store_data_changed;

    const ndis::filter_driver_characteristics c =
        filter_characteristics(filter_minor_ndis_version(cl::os_record().version));
    // True for 30 and 40, false for 20. It is set ahead of the registration for the same reason as
    // the hooks.
    the_filter.ndis_630_or_later = c.minor_ndis_version >= 30;
    driver->unload = Unload;

    cl::trace_format(&cl::msg_tracer, "registering NDIS %?.%? filter\n", 6, c.minor_ndis_version);
    ndis::status st = ndis::register_filter_driver(driver, driver, c, &the_filter.filter_driver_handle);
    if (!ndis::success(st)) {
        cl::trace_format(&cl::msg_tracer, "NdisFRegisterFilterDriver = %#08x\n", uint32_t(ndis::value(st)));
        // A null handle makes a later deregister_device6() skip the filter.
        the_filter.filter_driver_handle = nullptr;
        return nt::status(ndis::value(st));
    }
    cl::trace_msg_sz("register_device6\n");
    nt::status device_status = register_device6(control_device_name, control_link_name);
    if (!nt::success(device_status)) {
        ndis::deregister_filter_driver(the_filter.filter_driver_handle);
        // Cleared so that the registration just taken back is not removed a second time.
        the_filter.filter_driver_handle = nullptr;
        return device_status;
    }
    return nt::status::success;
}

nt::status register_device6(const char16_t* device_name, const char16_t* link_name)
{
    if (the_filter.device_handle)
        return nt::status::success;
    // Every major function but device control and PnP goes to dispatch_irp;
    // NDIS copies the table.
    ndis::driver_dispatch major_functions[nt::irp_major_count] = {};
    // The loop covers 0 to 26; PnP is major function 27 and keeps its null entry.
    constexpr uint32_t irp_mj_maximum_without_pnp = 26;
    for (uint32_t major = 0; major <= irp_mj_maximum_without_pnp; ++major)
        major_functions[major] = dispatch_irp;
    // Must follow the loop, which would otherwise put dispatch_irp back into this entry.
    major_functions[uint32_t(nt::irp_major::device_control)] = dispatch_ioctl;

    ndis::device_object_attributes a;
    a.header = {ndis::object_type_device_object_attributes, ndis::device_object_attributes_revision_1,
                ndis::sizeof_device_object_attributes_revision_1};
    a.device_name = device_name;
    a.symbolic_name = link_name;
    a.major_functions = major_functions;
    a.extension_size = 0;
    a.default_sddl = control_device_sddl;
    ndis::status st =
        ndis::register_device(the_filter.filter_driver_handle, a, &the_filter.device_object, &the_filter.device_handle);
    if (!ndis::success(st)) {
        cl::trace_format(&cl::msg_tracer, "NdisRegisterDeviceEx error %x\n", uint32_t(ndis::value(st)));
        // Both stay null on failure, so the guard at the top lets a later call try again.
        the_filter.device_object = nullptr;
        the_filter.device_handle = nullptr;
        return nt::status(ndis::value(st));
    }
    return nt::status::success;
}

// Works in the reverse order of the registration. Each step checks its own handle, so it also
// copes with a registration that got only part of the way.
void deregister_device6()
{
    cl::trace_msg_sz("deregister_device6\n");
    // Signalled before the handle check, so that user mode hears of the unload even while it still
    // has the device open. The event may not exist.
    if (cl::sh_event* e = unload_event)
        e->set();
    if (no_device_handles() && the_filter.device_handle) {
        ndis::deregister_device(the_filter.device_handle);
        the_filter.device_handle = nullptr;
        the_filter.device_object = nullptr;
    }
    if (the_filter.filter_driver_handle) {
        // NDIS detaches the remaining filter modules before this returns, so FilterDetach can
        // still run here.
        ndis::deregister_filter_driver(the_filter.filter_driver_handle);
        the_filter.filter_driver_handle = nullptr;
    }
    // Freed last, because completions and returns on modules not yet detached still go through the
    // store.
    nbl_store_free();
}
