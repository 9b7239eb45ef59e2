// install_flow.cpp: the steps of the driver install and uninstall, under
// the machine-wide mutex "Korvalune device installation".
#include "dll/install/install_flow.h"

#include "common/com/com_register.h"
#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/security/admin.h"
#include "common/sysinfo/os_info.h"
#include "common/system/mailslot_client.h"
#include "common/system/system_helpers.h"
#include "common/text/number_scan.h"
#include "common/trace/default_traces.h"
#include "common/trace/file_trace.h"
#include "common/trace/tracer.h"
#include "dll/install/inf_folder.h"
#include "dll/install/inf_install.h"
#include "dll/install/install_state.h"
#include "dll/install/netcfg_install.h"
#include "dll/install/service_install.h"
#include "dll/install/setupapi_logs.h"
#include "dll/install/wmi_register.h"
#include "dll/install/driver_service_report.h"
#include "dll/service/service_globals.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/named_mutex.h"
#include "platform/win32/sync/wait.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Runs the driver's install and uninstall as ordered steps. Both first load global.ini and point
// the trace at the caller's log, because later steps use them, then try the install mutex without
// waiting and load the language texts. The install prepares the registry and old files, calls
// install_inf, waits for the device to open and adds the service and the WMI class. The uninstall
// stops the services, removes the component and cleans up only if that succeeded. Failures go to
// setup through the mailslot that the export opened.
constexpr char16_t product_key_name[] = u"korvalune";
constexpr char16_t service_name[] = u"KorvaluneS";
constexpr char16_t driver_service[] = u"korvalune";
constexpr char16_t device_path[] = u"\\\\.\\korvalune$d";
constexpr com::guid config_class_id = {0xA56B357E, 0x7D66, 0x474A, {0x8C, 0xA1, 0xC9, 0x09, 0x10, 0x9C, 0x88, 0xAF}};
constexpr char16_t config_prog_id[] = u"Korvalune.Config";

// The install mutex, held from a successful try to the end of the flow.
class install_mutex {
public:
    // Created unowned, so a new mutex and one that already existed are treated alike: only
    // try_take gains ownership.
    install_mutex() : handle(win::create_mutex_w(nullptr, false, u"Korvalune device installation")) {}
    // The flows' early returns rely on this to give the mutex back.
    ~install_mutex() { release(); }
    install_mutex(const install_mutex&) = delete;
    install_mutex& operator=(const install_mutex&) = delete;

    bool created() const { return handle != nullptr && handle != win::invalid_handle_value; }
    bool try_take()
    {
        // A timeout of 0 returns at once, so a second install fails instead of queueing behind the
        // first.
        const uint32_t w = win::wait_for_single_object(handle, 0);
        // An abandoned mutex counts as taken: its owner ended without releasing it, and the wait
        // has passed ownership to this thread.
        held = w == win::wait_object_0 || w == win::wait_abandoned_0;
        return held;
    }
    // May run twice, as when the install releases early and the destructor follows: the first run
    // clears held and handle, so the second does nothing. It must run on the thread that took the
    // mutex, because Windows accepts a release only from the owner.
    void release()
    {
        if (held)
            win::release_mutex(handle);
        held = false;
        if (created())
            win::close_handle(handle);
        handle = nullptr;
    }

private:
    win::handle handle;
    bool held = false;
};

void trace_line(const std::string& text)
{
    cl::trace_write(&cl::msg_tracer, text);
}

// A silent probe for the install's polling loop; driver_open_test makes the same attempt but
// traces the failure.
bool driver_opens()
{
    win::handle h = win::open_device(device_path, false);
    if (h == win::invalid_handle_value)
        return false;
    win::close_handle(h);
    return true;
}

bool windows_10_or_later()
{
    return cl::os_record().version > 603;
}

}  // namespace

void load_setup_global_ini()
{
    service_globals& g = globals();
    // Set before the ini file, whose path is built from it. An empty folder is not caught here;
    // do_install_driver checks for it later.
    g.program_data_dir = cl::program_data_dir(product_word);
    g.global_ini.set_file(g.program_data_dir + u"global.ini", true);
    cl::mutex_auto guard(&g.global_ini.lock);
    g.global_ini.refresh_interval = 2000;
}

void setup_log_trace(const std::u16string& log_file)
{
    cl::file_trace* t = cl::default_file_trace.get();
    // Without a default file trace the flow goes on, just without the caller's log.
    if (!t)
        return;
    t->set_file_name(log_file);
    t->set_old_file(u"", 0);
    t->set_buffer(0x40000, 0x1000000, 0x10000, true);
    // Lines collect in the buffer, so a step that might not return needs an explicit flush before
    // it, as install_inf does.
    t->set_flush_each(false);
    t->set_time_stamp(true, true);
}

bool load_languages(const std::u16string& install_dir)
{
    // The folder is sought in three places, the first non-empty one winning: the library's
    // globals, the registry, then the caller's install_dir.
    std::u16string folder = globals().install_dir;
    if (folder.empty())
        cl::get_install_dir(product_key_name, folder);
    // A first install finds no folder in the registry yet: its own folder has the texts.
    if (folder.empty())
        folder = install_dir;
    std::u16string value;
    // 0x409 is US English, used unless global.ini has a fulllangid.
    uint16_t id = 0x409;
    if (globals().global_ini.get_string(u"All", u"fulllangid", value))
        id = uint16_t(cl::str_to_uint(value, true));
    if (!cl::ml_init_language(id, folder + u"varoml.txt", folder + u"varoml_*.txt", u"Korvalune", nullptr)) {
        trace_line("Fatal error in multilingual support!\n");
        return false;
    }
    return true;
}

bool driver_open_test()
{
    win::handle h = win::open_device(device_path, false);
    if (h != win::invalid_handle_value) {
        win::close_handle(h);
        return true;
    }
    cl::trace_format(&cl::msg_tracer, "driver open failed, error %?\n", win::get_last_error());
    trace_line(driver_service_report(driver_service));
    return false;
}

bool old_driver_installed()
{
    std::u16string folder;
    // No recorded folder means nothing is installed, hence nothing old.
    if (!cl::get_install_dir(product_key_name, folder) || folder.empty())
        return false;
    uint32_t major = 0, minor = 0;
    // The second file name is tried only when the first gives no version. If neither does, the
    // installation counts as old.
    if (!cl::get_product_version(folder + u"korvalune.sys", major, minor) &&
        !cl::get_product_version(folder + u"korvalune6.sys", major, minor))
        return true;
    // Version 5.1 gives 501 and is old; 5.2 gives 502 and is not.
    return major * 100 + minor < 502;
}

install_result do_install_driver(const std::u16string& install_dir, const std::u16string& log_file)
{
    // Stays the answer when the mutex cannot be created or is held elsewhere; the install steps
    // are then skipped.
    install_result result = install_error;
    load_setup_global_ini();
    setup_log_trace(log_file);
    trace_line(cl::admin_status_text());
    install_mutex mutex;
    if (mutex.created() && mutex.try_take()) {
        if (!cl::mailslot_client_is_open(cl::setup_mailslot()))
            trace_line("Cannot open setup mailslot\n");
        {
            cl::winreg_key key;
            uint32_t flag = 0;
            // Windows sets DeleteFlag on a service that was deleted while still in use; the key
            // goes only once the service is let go, at the latest by a restart. Installing over it
            // would fail, so the flow ends here with code 3.
            if (cl::winreg_open(key, u"System\\CurrentControlSet\\Services\\korvalune", win::hkey_local_machine,
                                win::key_read) &&
                cl::winreg_query_value(key, u"DeleteFlag", &flag, 4, win::reg_dword) && flag != 0) {
                trace_line("Driver has Delflag set, reboot needed\n");
                send_setup_message("delflag-");
                return install_error_reboot;
            }
        }
        // Must come before the service step, which takes its description from these texts.
        if (!load_languages(install_dir)) {
            send_setup_message("ml_err-");
            return install_error;
        }
        const std::u16string data_dir = globals().program_data_dir;
        cl::trace_format(&cl::msg_tracer, "install_dir is %?\n", install_dir);
        cl::trace_format(&cl::msg_tracer, "program_data_dir is %?\n", data_dir);
        if (data_dir.empty()) {
            send_setup_message("pd_empty-");
            return install_error;
        }
        globals().global_ini.remove_section(u"seen_dumps", true);
        for (const std::u16string& dir : cl::user_profile_dirs()) {
            const std::u16string path = dir + u"tumo\\korvalune\\user_data.ini";
            // Profiles without the file are passed over; in the others only this one key is
            // dropped and the user's remaining settings stay.
            if (!cl::file_exists(path))
                continue;
            cl::trace_format(&cl::msg_tracer, "delete htm_langid in %?\n", path);
            cl::ini_file ini;
            ini.set_file(path, false);
            ini.delete_key(u"All", u"htm_langid");
        }
        if (cl::file_exists(install_dir + u"korvalune.exe"))
            cl::com_register_server(install_dir + u"korvalune.exe", config_class_id, config_prog_id,
                                    u"Korvalune Config Interface");
        trace_line(driver_service_report(driver_service));
        // Older INF files for these ids go before the new one is published, so that they cannot be
        // picked in its place.
        remove_inf_files(u"korvalune");
        remove_inf_files(u"korvalune_mp");
        // Registry key names ignore case, so this is the same key whose DeleteFlag was read above.
        // A failed install_inf deletes it again below.
        cl::reg_write_install_dir(u"Korvalune", u"SYSTEM\\CurrentControlSet\\Services\\Korvalune", install_dir);
        const std::u16string driver_file = cl::system_dir() + u"drivers\\korvalune.sys";
        // Windows refuses to overwrite a read-only file, so the bit is cleared before the driver
        // is replaced. On a first install there is no file and the attributes come back invalid.
        const uint32_t attributes = win::get_file_attributes_w(driver_file.c_str());
        if (attributes != win::invalid_file_attributes)
            win::set_file_attributes_w(driver_file.c_str(), attributes & ~win::file_attribute_readonly);

        result = install_inf(install_dir);
        if (!install_success(result)) {
            cl::winreg_delete_key(u"System\\CurrentControlSet\\Services\\Korvalune", win::hkey_local_machine);
            send_setup_message("netcfg_inst_err-");
        } else {
            bool opened = false;
            // Tries up to 20 times with a second's sleep after each failure: a driver that opens
            // on the third try costs two sleeps. Running out of tries is only traced and leaves
            // result as it is.
            for (int attempt = 0; attempt < 20 && !(opened = driver_opens()); ++attempt)
                win::sleep(1000);
            if (!opened)
                trace_line("wait failed, driver not loaded\n");
            if (cl::file_exists(install_dir + u"kez.exe")) {
                // The quotes hold a path with spaces, such as one under "Program Files", together
                // as the program name; the switch stays outside them.
                const std::u16string command = u"\"" + install_dir + u"kez.exe\" -service";
                const std::u16string description = cl::ml.get("service_desc");
                uint32_t step = 0;
                if (!install_service(service_name, u"Korvalune System Service", description.c_str(), command,
                                     win::service_win32_own_process, true, &step, nullptr)) {
                    // Turns a successful component install into a failure for the caller, but the
                    // driver is not rolled back and the WMI class is still registered.
                    result = install_error;
                    send_setup_message(cl::format("kez_inst_err~%?.%?-", step, 0));
                }
            }
            register_wmi_class();
        }
        if (windows_10_or_later())
            start_service_with_fallback(driver_service);
        trace_line(driver_service_report(driver_service));
        // Runs after a failed install too; its answer is dropped, as the call serves to put the
        // open error and the service report into the log.
        driver_open_test();
        mutex.release();
    }
    trace_line(trace_service_status(service_name) + "\n");
    return result;
}

install_result do_uninstall_driver(const std::u16string& log_file)
{
    load_setup_global_ini();
    setup_log_trace(log_file);
    // The folder lives as long as the process, so one left by an earlier call is cleared in case
    // the registry lookup finds none.
    installed_dir().clear();
    cl::get_install_dir(product_key_name, installed_dir());
    install_mutex mutex;
    if (!mutex.created())
        return install_error;
    // The mutex is tried first, so the texts are loaded only by the flow that holds it.
    if (!mutex.try_take() || !load_languages(installed_dir()))
        return install_error;
    if (!cl::mailslot_client_is_open(cl::setup_mailslot()))
        trace_line("Cannot open setup mailslot\n");
    // Both files are looked up before anything is removed. A missing one is reported to setup but
    // does not stop the uninstall.
    const bool demon = cl::file_exists(installed_dir() + u"korvalune.exe");
    const bool kez = cl::file_exists(installed_dir() + u"kez.exe");
    if (!demon)
        send_setup_message("no_demon_found-");
    if (!kez)
        send_setup_message("no_kez_found-");
    cl::trace_format(&cl::msg_tracer, "uninstalling from directory \"%?\" (demon=%? kez=%?)\n", installed_dir(),
                     demon ? 1 : 0, kez ? 1 : 0);
    trace_line(driver_service_report(driver_service));
    // The same service that the install registers as KorvaluneS, since service names ignore case.
    // It is stopped before the driver.
    stop_service_with_fallback(u"korvalunes");
    if (windows_10_or_later()) {
        stop_service_with_fallback(driver_service);
        trace_line(driver_service_report(driver_service));
    }
    setupapi_log_list logs;
    setupapi_logs_mark(logs);
    const install_result result =
        netcfg_component_call(com::guid_devclass_netservice, u"korvalune", false, uninstall_service_job);
    if (!install_success(result)) {
        send_setup_message("netcfg_uninst_err-");
    } else {
        // Reached for codes 0 and 2 only. After a failure the component may still be installed, so
        // its INF files and the COM registration are left in place.
        if (demon)
            cl::com_unregister_server(config_class_id, config_prog_id);
        uninstall_inf_cleanup();
        network_filterclass_update(u"korvalune");
    }
    // Dumped after success and failure alike, so a failed removal also gets its SetupAPI log
    // handled.
    setupapi_logs_dump(logs);
    trace_line(driver_service_report(driver_service));
    return result;
}

}  // namespace velkond
