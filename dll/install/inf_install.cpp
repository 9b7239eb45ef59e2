// inf_install.cpp: publishing varo6.inf and installing the network filter
// component from it.
#include "dll/install/inf_install.h"

#include "common/dll/dll_cache.h"
#include "common/file/files.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "dll/install/driver_store.h"
#include "dll/install/inf_folder.h"
#include "dll/install/install_state.h"
#include "dll/install/netcfg_install.h"
#include "dll/install/setupapi_logs.h"
#include "dll/service/service_globals.h"
#include "platform/win32/sync/win_error.h"

namespace velkond {

namespace {

// Publishes varo6.inf to the driver store and installs the network component from it, giving each
// of the two stages one more try after a clean-up. The published name goes into global.ini under
// varo_inf, and the uninstall reads it back from there to have SetupAPI remove that INF. The
// uninstall side then also searches the INF directory by hardware id.
constexpr char16_t component_id[] = u"korvalune";

// The value starts out empty, and uninstall_recorded_inf takes an empty one to mean that no INF
// was recorded.
std::u16string ini_value(const char16_t* key)
{
    std::u16string value;
    globals().global_ini.get_string(u"All", key, value);
    return value;
}

// Asks the system to uninstall a published INF named in global.ini; its
// answer is not used.
void uninstall_recorded_inf(const char16_t* key, const char* trace)
{
    const std::u16string name = ini_value(key);
    if (name.empty())
        return;
    cl::trace_format(&cl::msg_tracer, trace, name);
    // The flags of 0 passed below do not force the removal, so Windows refuses it while a device
    // still uses the INF.
    cl::dll_func uninstall(u"SETUPAPI.DLL", "SetupUninstallOEMInfW");
    if (uninstall)
        uninstall.as<decltype(win::setup_uninstall_oem_inf_w)>()(name.c_str(), 0, nullptr);
}

}  // namespace

void driver_store_cleanup(const std::u16string& install_dir)
{
    const std::u16string inf_dir = get_device_path(true);
    for (const driver_store_entry& entry : driver_store_entries())
        driver_store_cleanup_copy(inf_dir, install_dir, entry);
}

void uninstall_inf_cleanup()
{
    cl::trace_write(&cl::msg_tracer, "Cleaning up OEM INF files:\n");
    // Needs installed_dir() already filled, which do_uninstall_driver does at its start.
    driver_store_cleanup(installed_dir());
    uninstall_recorded_inf(u"varo_m_inf", "removing varo_m_inf: %?\n");
    uninstall_recorded_inf(u"varo_inf", "removing varo_inf: %?\n");
    // Catches INF files that global.ini does not name, by the id of their first device.
    remove_inf_files(u"korvalune");
    remove_inf_files(u"korvalune_mp");
}

install_result install_inf(const std::u16string& install_dir)
{
    // Paths here are all drive-absolute: the process's current directory plays no part.
    install_result result = install_error;
    // The name is appended directly, so install_dir must end in a backslash.
    const std::u16string package_inf = install_dir + u"varo6.inf";
    cl::touch_file(package_inf);
    setupapi_log_list logs;
    setupapi_logs_mark(logs);
    delete_empty_inf_files();
    const std::u16string inf_dir = get_device_path(true);
    cl::trace_format(&cl::msg_tracer, "device path: %?\n", expand_device_path());
    cl::trace_format(&cl::msg_tracer, "INF directory: %?\n", inf_dir);
    if (!cl::make_temp_file(inf_dir)) {
        // The error is fetched before any tracing, which could replace the thread's last error. A
        // failed write test only warns; driver_store_add decides whether the install can go on.
        const uint32_t error = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "Warning: cannot write to INF directory %?, error %#x.\n", inf_dir, error);
        send_setup_message(cl::format("inf_dir_no_write~%#x-", error));
    }
    cl::trace_write(&cl::msg_tracer, "Copying varo6.inf to Inf Directory.\n");
    if (!cl::file_is_readable(package_inf)) {
        const uint32_t error = win::get_last_error();
        cl::trace_format(&cl::msg_tracer, "Warning: cannot open file %?, error %#x.\n", package_inf, error);
        send_setup_message(cl::format("varo6.inf_no_read~%#x-", error));
    }
    std::u16string published;
    bool added = driver_store_add(package_inf, published);
    if (!added) {
        cl::trace_format(&cl::msg_tracer, "Failed to copy %? from %? to Inf Directory, error %#x.\n", package_inf,
                         install_dir, win::get_last_error());
        cl::trace_write(&cl::msg_tracer, "Trying to clean up OEM INF files:\n");
        driver_store_cleanup(install_dir);
        // If this second try fails too, result keeps its starting install_error and the component
        // step is skipped.
        added = driver_store_add(package_inf, published);
        if (!added)
            send_setup_message(cl::format("varo6.inf_err~%#x-", win::get_last_error()));
    }
    if (added) {
        cl::trace_format(&cl::msg_tracer, "   resulting INF file is: %?\n", published);
        // Recorded before the component call, so the name is kept whatever that call returns.
        globals().global_ini.put_string(u"All", u"varo_inf", published, true);
        // The log's lines are buffered; flushing here keeps them even if the component call never
        // returns.
        cl::tracer_flush(&cl::msg_tracer);
        result = netcfg_component_call(com::guid_devclass_netservice, component_id, true, nullptr);
        if (!install_success(result)) {
            oem_inf_cleanup({former_provider_name, u"korvalune"});
            oem_inf_cleanup({former_provider_name, u"korvalune", present_provider_name, u"korvalune"});
            // Looked up by name because it is no documented export; without it the rebuild is
            // skipped and the retry still runs.
            cl::dll_func rebuild(u"SETUPAPI.DLL", "pSetupInfCacheBuild");
            if (rebuild) {
                cl::trace_write(&cl::msg_tracer, "Rebuilding INF cache\n");
                rebuild.as<decltype(win::setup_inf_cache_build)>()(1);
            }
            // Codes 1 and 4 get one more try. Code 3 does not, since it asks for a restart first.
            if (result != install_error_reboot) {
                cl::trace_write(&cl::msg_tracer, "Driver install, retry\n");
                result = netcfg_component_call(com::guid_devclass_netservice, component_id, true, nullptr);
            }
        }
    }
    setupapi_logs_dump(logs);
    cl::trace_format(&cl::msg_tracer, "Installation complete: %? (%?)\n\n", install_result_text(result), result);
    return result;
}

}  // namespace velkond
