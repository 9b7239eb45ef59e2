// driver_start.cpp: the driver's start in its fixed order, its unload, and
// the control device's dispatch. Every request to the device first gives the
// settings loader its chance to run.
#include "driver/module/driver_start.h"

#include <atomic>
#include <thread>

#include "common/clock/hrtime.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/registry/nt_system.h"
#include "common/registry/reg_key.h"
#include "common/sysinfo/info_map.h"
#include "common/sysinfo/os_info.h"
#include "common/sysinfo/system_facts.h"
#include "common/time/packed_time.h"
#include "common/timer/passive_timer.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "driver/analyze/daily_stats.h"
#include "driver/common/kfile.h"
#include "driver/common/runtime.h"
#include "driver/classify/lists/prog_table.h"
#include "driver/port/command_routing.h"
#include "driver/control/driver_start_standin.h"
#include "driver/control/driver_statics.h"
#include "driver/ndis/filter_registration.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/open_tracker.h"
#include "driver/port/port_table.h"
#include "driver/port/router_requests.h"
#include "driver/control/settings_loader.h"
#include "driver/control/sh_event.h"
#include "driver/control/version_text.h"
#include "platform/nt/clock.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/process.h"
#include "platform/nt/registry.h"

// Starts the driver, tears it down and answers the requests of its control device. driver_init
// builds the static objects and calls driverentry, which checks whether it may load, records the
// start facts, creates the shares, arms the settings timer and registers the filter last. Both
// dispatch routines enter through dispatch_entry, whose count and flag are shared with Unload, so
// teardown starts only when the admitted requests have left. The pointers below are set by
// create_shares and cleared again from the exit list, so code that reads them must allow for null.
cl::sh_event* bind_event = nullptr;
cl::sh_event* wan_arp_event = nullptr;
cl::sh_event* wan_arp_event_v6 = nullptr;
cl::sh_event* unload_event = nullptr;
cl::sh_event* tcpview_event = nullptr;
cl::sh_event* ping_event = nullptr;
cl::sh_event* no_ping_event = nullptr;
cl::sh_event* event4 = nullptr;
cl::sh_event* send_usage_event = nullptr;
sh_queue* ping_q = nullptr;

namespace {
nt::kevent unload_lock;
cl::packed_time load_time;

// Unload tears the driver's objects down while user handles may still be
// open, and their cleanup and close requests come later: a request that
// reaches the dispatch routines once Unload has begun is answered without
// touching those objects, and Unload waits for the requests already inside.
std::atomic<bool> unloading{false};
// Counts refused requests too, for the short time they spend in a dispatch routine.
std::atomic<uint32_t> dispatching{0};

// Pairs with Unload: a request raises the count and then reads the flag, while Unload sets the
// flag and then reads the count. With sequentially consistent atomics at least one side sees the
// other, so either the request is refused or Unload waits for it. Swapping the two steps on either
// side would let a request run during the teardown.
struct dispatch_entry {
    // The comma operator fixes the order: the increment is complete before the flag is loaded.
    dispatch_entry() : admitted((dispatching.fetch_add(1), !unloading.load())) {}
    ~dispatch_entry() { dispatching.fetch_sub(1); }
    // A copy would lower the count twice for one increment, and Unload could then stop waiting too
    // early.
    dispatch_entry(const dispatch_entry&) = delete;
    dispatch_entry& operator=(const dispatch_entry&) = delete;
    const bool admitted;
};

// A request after the driver's unload began: closes succeed, the rest fail.
nt::status refuse_after_unload(nt::irp* request)
{
    // A handle goes away whatever the driver answers, so its close and cleanup report success; a
    // create that arrives now gets delete_pending.
    nt::status st = request->major == nt::irp_major::close || request->major == nt::irp_major::cleanup
                        ? nt::status::success
                        : nt::status::delete_pending;
    request->information = 0;
    nt::complete_request(request, st, 0);
    return st;
}

// The device I/O control codes of the control device.
constexpr uint32_t ioctl_ku_call = 0x80002000;
// The codes follow the Windows layout: device type in the upper 16 bits, function number from bit
// 2 up, transfer method in the lowest two bits. 0x80002008 is thus device type 0x8000, function
// 0x802, method 0 (buffered), which is why the handlers find their input in the system buffer.
constexpr uint32_t ioctl_routes = 0x80002008;
constexpr uint32_t ioctl_interfaces = 0x8000200C;
// Handled exactly like ioctl_ku_call; dispatch_ioctl sends both to the sharer.
constexpr uint32_t ioctl_ku_call_tray = 0x8000201C;
constexpr uint32_t ioctl_router_info = 0x80002024;
constexpr uint32_t ioctl_router_stats = 0x80002028;
constexpr uint32_t ioctl_bin_command = 0x8000202C;
constexpr uint32_t ioctl_nop = 0x80002030;

// The fast timer's worker runs above normal priority once the driver runs.
constexpr int32_t fast_timer_priority = 22;
// The headers of an image lie in its first page.
constexpr size_t image_header_bytes = 4096;

// Ring buffers of the trace files: start size, largest size, flush threshold.
struct ring_sizes {
    // In each row below threshold < start < maximum holds: the main trace flushes at a quarter of
    // its start size (0x10000 of 0x40000), the others at half. Keep that order when changing a
    // size, so that a flush falls due before the start size is used up.
    int32_t start, maximum, threshold;
};
constexpr ring_sizes main_trace_ring{0x40000, 0x1000000, 0x10000};
constexpr ring_sizes dump_ring{0x100000, 0x1000000, 0x80000};
constexpr ring_sizes fwlog_ring{0x4000, 0x80000, 0x2000};
constexpr ring_sizes pinglog_ring{0x8000, 0x20000, 0x4000};
constexpr ring_sizes session_log_ring{0x4000, 0x20000, 0x2000};

// Sizes the sink before adding it to the list, so text sent to the list does not reach a sink with
// other settings. These logs carry no time stamps of the trace's own, unlike the main trace.
void size_log(cl::tracer& list, cl::file_trace& sink, const ring_sizes& ring)
{
    sink.set_buffer(ring.start, ring.maximum, ring.threshold, false);
    sink.set_time_stamp(false, false);
    cl::tracer_add(&list, &sink);
}

// The main trace is only configured here, while the four logs of the global settings are also
// attached to their lists. Whichever object does not exist is skipped, and the start goes on.
void set_trace_rings()
{
    if (cl::file_trace* main = cl::default_file_trace.get()) {
        main->set_buffer(main_trace_ring.start, main_trace_ring.maximum, main_trace_ring.threshold, false);
        main->set_time_stamp(true, true);
    }
    if (global_settings* s = the_global_settings()) {
        size_log(s->dump_list, s->dump_trace, dump_ring);
        size_log(s->fwlog_list, s->fwlog_trace, fwlog_ring);
        size_log(s->pinglog_list, s->pinglog_trace, pinglog_ring);
        size_log(s->session_log_list, s->session_log_trace, session_log_ring);
    }
}

// The information lines of the start: timer resolution, load time, image.
void note_start_facts()
{
    // Both in 100-ns units, shown as milliseconds with four places: the
    // clock tick, then what the system grants to the coarsest request.
    uint32_t increment = nt::time_increment();
    uint32_t coarsest = cl::query_max_timer_resolution();
    // 10000 units make one millisecond, so an increment of 156250 reads as 15.6250 msec.
    cl::set_info_value("t1 timer_res",
                       cl::format(u"Timer resolution is %#,.4? msec (coarsest=%#,.4?)\n", increment, coarsest));

    cl::system_time_packed(load_time, false);
    std::string local, offset;
    cl::packed_time_text(load_time, local, false);
    cl::utc_offset_text(offset);
    // Product data that could not be read yet is taken as the sign of a start during system boot;
    // write_banner uses the same flag.
    bool at_boot = !cl::os_record().product_data_read;
    cl::set_info_value("f load_time", cl::format(u"Load time: %?%? (%?)\n", local,
                                                 at_boot ? u" (at boot time)" : u"", offset));

    void* base = cl::find_system_module("korvalune6.sys");
    // If the module is not found, the stamp stays 0 and no header is read through the null base;
    // the information line is still written.
    uint32_t stamp = base ? cl::image_timestamp(static_cast<const uint8_t*>(base), image_header_bytes) : 0;
    std::string stamp_text;
    cl::time_to_text(stamp_text, stamp);
    cl::set_info_value("u driver", cl::format(u"Driver base address is %p; timestamp is %08x (%? UTC)\n", base, stamp,
                                              stamp_text));
}

void write_banner()
{
    cl::trace_format(&cl::msg_tracer, "This is Korvalune (x64) v%?.%02?, build %?\n", product_version_major,
                     product_version_minor, product_version_build);
    cl::trace_msg_sz("NDIS 6 lightweight filter with control device \\\\.\\korvalune$d\n\n");
    if (!cl::os_record().product_data_read)
        cl::trace_msg_sz("System is booting\n");
}

void forget_shares();

// The named shares, in the order user mode may rely on. The pointers are
// forgotten from the exit list, before the table that owns the objects goes.
void create_shares()
{
    // Without a sharer no share is created and all the pointers stay null, so there is nothing to
    // forget at exit either.
    kernel_user_sharer* s = global_sharer();
    if (!s)
        return;
    rt::atexit(forget_shares);
    bind_event = s->create_event_share("bind_event");
    wan_arp_event = s->create_event_share("wan_arp_event");
    wan_arp_event_v6 = s->create_event_share("wan_arp_event_v6");
    unload_event = s->create_event_share("unload_event");
    s->add_signal_callback("set_bind_event", signal_bind_event, nullptr, false);
    s->add_signal_callback("notify_demon_close", stat_info_unwatch_all, nullptr, false);
    arp_cache_start();
    s->add_data_callback("tcpview", process_snapshot_callback, nullptr, false);
    tcpview_event = s->create_event_share("tcpview_event");
    // The program table keeps its own copy of this pointer, which forget_shares has to clear
    // together with tcpview_event.
    the_prog_table().snapshot_event = tcpview_event;
    ping_q = s->create_queue_share("ping_q");
    ping_event = s->create_event_share("ping_event");
    s->add_data_callback("ping_register", umode_icmp_registered, nullptr, true);
    s->add_data_callback("udp_register", umode_udp4_registered, nullptr, true);
    s->add_data_callback("udp_register6", umode_udp6_registered, nullptr, true);
    no_ping_event = s->create_event_share("no_ping_event");
    s->add_signal_callback("set_no_ping", signal_no_ping_event, nullptr, false);
    event4 = s->create_event_share("event4");
    send_usage_event = s->create_event_share("send_usage_event");
    s->add_signal_callback("event5", new_burst_done, nullptr, false);
}

// Clears the pointers without freeing anything, as the share table owns the objects. A share
// pointer added to create_shares must be added here as well, or it would dangle once the table is
// gone.
void forget_shares()
{
    bind_event = wan_arp_event = wan_arp_event_v6 = unload_event = nullptr;
    tcpview_event = ping_event = no_ping_event = event4 = send_usage_event = nullptr;
    the_prog_table().snapshot_event = nullptr;
    ping_q = nullptr;
}
}  // namespace

void unload_lock_init()
{
    // A synchronization event resets itself when it lets a waiter through, so one Unload passes at
    // a time; it starts signalled because nobody sets it before the first one.
    nt::initialize_event(&unload_lock, nt::event_type::synchronization, true);
}

namespace {
// The framework's static objects that the initialiser table does not build
// yet, built right after it: the opener registry, the unload lock, the
// settings loader's lock and timer handles, and the request counts.
void build_framework_statics()
{
    if (!global_open_tracker())
        open_tracker_init();
    // An earlier Unload leaves the flag true. When the driver is started again in the same
    // process, as the tests do, every request would otherwise be refused.
    unloading = false;
    unload_lock_init();
    settings_loader_init();
    request_counts_reset();
}
}  // namespace

nt::status driver_init(host::driver_object* driver, const nt::unicode_string* registry_path)
{
    // Set ahead of the static initialisers, so that what they allocate already falls under the
    // driver's tag.
    rt::current_pool_tag = rt::driver_pool_tag;
    install_driver_init_tables();
    if (rt::run_static_initializers())
        build_framework_statics();
    // This refusal comes before the service key is opened, so it leaves no load_log, just the
    // debugger line.
    if (rt::init_error) {
        cl::dbg_print("varo: unable to init library\n", 0);
        return status_driver_unable_to_load;
    }
    if (rt::current_alloc_hooks().free == rt::simple_free)
        cl::trace_error_sz("Using simple allocator\n");

    std::u16string path;
    cl::unicode_string_to_wstring(path, *registry_path);
    std::string load_log;
    nt::status st = driverentry(driver, path, load_log);

    cl::reg_key key;
    if (cl::reg_key_open(key, path.c_str(), nullptr, nt::key_all_access)) {
        // The status returned is that of driverentry whatever happens to the registry writes. On
        // failure the trace text still buffered is appended to the reasons, and the flush puts the
        // value on disk in case the system goes down soon after. A successful start deletes the
        // value, so an old reason does not outlive the failure it describes.
        if (!nt::success(st)) {
            if (cl::file_trace* main = cl::default_file_trace.get())
                load_log += main->take_buffer();
            cl::reg_key_set_string(key, u"load_log", load_log);
            cl::reg_key_flush(key);
        } else {
            cl::reg_key_delete_value(key, u"load_log");
        }
    }
    return st;
}

nt::status driverentry(host::driver_object* driver, const std::u16string& registry_path, std::string& load_log)
{
    if (cl::debug_trace* debugger = cl::default_debug_trace.get())
        debugger->set_prefix("varo: ");
    // Stored before any check, so the service path is known even when the start is refused further
    // down.
    if (std::u16string* s = service_path())
        *s = registry_path;
    if (!cl::dont_load_check(registry_path.c_str(), 1)) {
        load_log += "varo: stopped due to dont_load\n";
        return status_driver_unable_to_load;
    }
    if (!cl::os_record().at_least_601) {
        cl::dont_load_set(registry_path.c_str(), 0);
        load_log += "At least Windows 2000 required\n";
        return status_driver_unable_to_load;
    }
    if (cl::passive_timer* fast = fast_timer())
        fast->set_priority(fast_timer_priority);

    std::u16string product_key;
    cl::brand_reg_path(product_key, u"Korvalune");
    if (std::u16string* home = reg_home_all()) {
        *home = u"\\Registry\\Machine\\" + product_key;
        cl::reg_key key;
        cl::reg_key_create(key, home->c_str(), nullptr, nt::reg_option_non_volatile, nt::key_read);
    }

    note_start_facts();
    set_trace_rings();
    write_banner();
    create_shares();
    arm_settings_timer(settings_first_delay_ms);

    // Comes last because requests and network events can arrive once the driver is registered; the
    // shares, the trace settings and the settings timer are in place by then.
    nt::status st = register_filter(driver);
    cl::trace_format(&cl::msg_tracer, "driverentry status=%x\n", uint32_t(nt::value(st)));
    // Written after a failed registration too. Of the ways out of this function, only the stop by
    // dont_load itself skips this call.
    cl::dont_load_set(registry_path.c_str(), 0);
    // Windows does not call the unload routine of a driver whose start failed, so the timer armed
    // above has to be cancelled here; the exit list run by the image entry undoes the rest.
    if (!nt::success(st))
        cl::cancel_timer(&settings_timer);
    return st;
}

void Unload(host::driver_object* driver)
{
    nt::wait_for_single_object(&unload_lock, nullptr);
    unloading = true;
    // Requests that arrive from now on are counted briefly but leave at once, so the loop ends
    // when the last admitted one returns.
    while (dispatching.load() != 0)
        std::this_thread::yield();
    cl::trace_msg_sz("Unload\n");
    deregister_device6();
    release_all_ports();
    cl::cancel_timer(&settings_timer);
    cl::cancel_timer(&hibernation_timer);
    meta_dump_stop_timers();
    stat_files_flush();
    nt::set_event(&unload_lock);

    cl::trace_write(&cl::msg_tracer, "_cexit() ...\n");
    // Flushed before the exit callbacks, since these take down the objects the driver was built
    // from; forget_shares is among them.
    cl::tracer_flush(&cl::msg_tracer);
    rt::run_exit_callbacks();
}

nt::status dispatch_irp(nt::device_object*, nt::irp* request)
{
    // Lives until the routine returns, so the request still counts as inside while it is being
    // completed.
    dispatch_entry entry;
    if (!entry.admitted)
        return refuse_after_unload(request);
    nt::status st = nt::status::success;
    open_tracker* tracker = global_open_tracker();
    switch (request->major) {
    case nt::irp_major::create:
        load_global_settings();
        if (tracker)
            track_open(*tracker, request);
        break;
    case nt::irp_major::close: {
        load_global_settings();
        uint32_t process_id = 0;
        // track_close reports true when the process gives up its last handle, and only then is the
        // sharer told to clean up after it. The last argument says whether the close runs in a
        // thread of that same process.
        if (tracker && track_close(*tracker, request, process_id))
            if (kernel_user_sharer* sharer = global_sharer())
                sharer->process_cleanup(process_id, false,
                                        nt::thread_process_id(nt::current_thread()) == process_id);
        // Counted after track_close, so the closing handle is already out: going from 3 to 2
        // handles flushes nothing, while going to 1 and then to 0 flushes each time. The one
        // handle left is normally the service's.
        if (open_handle_count() <= 1)
            if (global_settings* settings = the_global_settings())
                flush_settings(*settings, nullptr);
        break;
    }
    // Cleanup has no case of its own and ends here like a read: one trace line and not_supported.
    default:
        cl::trace_msg_w(cl::format(u"dispatch %? by %?\n", unsigned(request->major), cl::irp_requestor_name(*request)));
        st = nt::status::not_supported;
        break;
    }
    nt::complete_request(request, st, 0);
    return st;
}

nt::status dispatch_ioctl(nt::device_object*, nt::irp* request)
{
    dispatch_entry entry;
    if (!entry.admitted)
        return refuse_after_unload(request);
    load_global_settings();
    // Handlers that return output set this themselves; a request with an unknown code goes back
    // with no bytes.
    request->information = 0;
    nt::status st;
    switch (request->control_code) {
    case ioctl_ku_call:
    case ioctl_ku_call_tray: {
        kernel_user_sharer* sharer = global_sharer();
        st = sharer ? sharer->ioctl(request) : nt::status::not_supported;
        break;
    }
    case ioctl_routes:
        st = routes_ioctl(request);
        break;
    case ioctl_interfaces:
        st = interfaces_ioctl(request);
        break;
    case ioctl_text_command:
        // Returns directly, because completing a request a second time below would touch one that
        // is no longer the driver's.
        return text_command_ioctl(request);   // completes the request itself
    case ioctl_router_info:
        st = router_info_ioctl(request);
        break;
    case ioctl_router_stats:
        st = size_probe_ioctl(request);
        break;
    case ioctl_bin_command:
        return bin_command_ioctl(request);    // completes the request itself
    case ioctl_nop:
        st = nt::status::success;
        break;
    default:
        st = nt::status::not_supported;
        break;
    }
    nt::complete_request(request, st, request->information);
    return st;
}

void signal_bind_event(void*)
{
    // The pointer is read once, so the test and the call use the same value even if forget_shares
    // clears the variable in between.
    if (cl::sh_event* e = bind_event)
        e->set();
}

void signal_no_ping_event(void*)
{
    if (cl::sh_event* e = no_ping_event)
        e->set();
}
