// netcfg_install.cpp: the install and removal of the network component.
#include "dll/install/netcfg_install.h"

#include <vector>

#include "common/errtext/error_text.h"
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "common/system/system_helpers.h"
#include "common/trace/tracer.h"
#include "platform/setupapi/inf_file.h"
#include "platform/win32/memory/task_memory.h"

namespace velkond {

namespace {

// Internal: the component is not installed; a removal ends early and answers 0.
constexpr install_result not_installed = 5;
// Milliseconds that acquire_write_lock may wait for another holder before it gives up with
// s_false.
constexpr uint32_t lock_timeout_ms = 5000;
// Passed along with the lock request: another program that finds the lock taken is shown this text
// as the holder.
constexpr char16_t client_description[] = u"Tumo Network Installer";
constexpr uint32_t app_log_level = 0x48005050;

// Takes the pointer by reference so that it is null afterwards. Cleanup paths can therefore call
// it for interfaces that were never obtained, and a second call does nothing.
template <typename T>
void release(T*& p)
{
    if (p)
        p->release();
    p = nullptr;
}

// Leaves the name of the program that held the write lock in the registry, each time over the
// previous one. The key is opened but not created: where it doesn't exist, nothing is recorded.
void remember_lock_holder(std::u16string_view holder)
{
    cl::winreg_key key;
    // The size counts bytes with the terminating null, as REG_SZ data needs: a holder of 3
    // characters gives (3 + 1) * 2 = 8.
    if (cl::winreg_open(key, u"Software\\Tumo", win::hkey_local_machine, win::key_write))
        cl::winreg_set_value(key, u"last_netcfg_write_lock", std::u16string(holder).c_str(),
                             uint32_t((holder.size() + 1) * 2), win::reg_sz);
}

}  // namespace

// Keeps the weightier of two results. The table ranks them 0, 2, 4, 1, 3 from light to heavy and
// is symmetric, so the order of the arguments doesn't matter for 0 to 4: 2 with 4 gives 4, 4 with
// 1 gives 1, and 3 beats all the others.
install_result netcfg_combine(install_result old_result, install_result new_result)
{
    static const install_result table[5][5] = {
        {0, 1, 2, 3, 4}, {1, 1, 1, 3, 1}, {2, 1, 2, 3, 4}, {3, 3, 3, 3, 3}, {4, 1, 4, 3, 4}};
    // Values above 4, such as not_installed, have no row or column; the newer result then replaces
    // the old one instead of indexing past the table.
    if (old_result > 4 || new_result > 4)
        return new_result;
    return table[old_result][new_result];
}

// Maps the COM result of one step to an install result and traces every result other than 0,
// successes included. A success code without a special meaning, s_false among them, becomes
// install_ok, so a caller that cares about s_false must test it itself.
install_result netcfg_step_result(std::u16string_view step, com::hresult result)
{
    if (result != 0)
        cl::trace_format(&cl::error_tracer, "%? -> %08x, %?\n", step, uint32_t(result),
                         cl::hresult_text(uint32_t(result)));
    // Both reboot codes have to be matched before the sign test below, which would turn this one
    // into a plain install_ok and the next into a plain install_error.
    if (result == com::netcfg_s_reboot) {
        cl::trace_write(&cl::error_tracer, "Success: Reboot needed.\n");
        cl::tracer_flush(&cl::error_tracer);
        return install_ok_reboot;
    }
    if (result == com::netcfg_e_need_reboot) {
        cl::trace_write(&cl::error_tracer, "Error: Reboot needed.\n");
        cl::tracer_flush(&cl::error_tracer);
        return install_error_reboot;
    }
    if (result >= 0)
        return install_ok;
    cl::tracer_flush(&cl::error_tracer);
    return install_error;
}

// Runs one change as a fixed sequence: write lock, initialize, install or remove, apply,
// uninitialize, unlock. Up to the initialize step each failure returns at once and undoes what was
// taken so far; after it every path runs through the shared cleanup at the end.
install_result netcfg_component(const com::guid& setup_class, std::u16string_view component_id, bool install,
                                pre_removal_hook hook)
{
    const std::u16string id(component_id);
    cl::trace_format(&cl::msg_tracer, "%?nstalling network component '%?'.\n", install ? "I" : "Dei", id);
    com::inetcfg* cfg = nullptr;
    if (netcfg_step_result(u"NetCfg start",
                           com::co_create_instance(com::clsid_cnetcfg, nullptr, com::clsctx_inproc_server,
                                                   com::iid_inetcfg, reinterpret_cast<void**>(&cfg))) != install_ok ||
        !cfg)
        return install_error;

    com::inetcfg_lock* lock = nullptr;
    com::hresult h = cfg->query_interface(com::iid_inetcfg_lock, reinterpret_cast<void**>(&lock));
    if (netcfg_step_result(u"Get lock object", h) != install_ok || !lock) {
        release(cfg);
        return install_error;
    }
    char16_t* holder = nullptr;
    h = lock->acquire_write_lock(lock_timeout_ms, client_description, &holder);
    // s_false means that the wait ran out with the lock held elsewhere. It is tested first because
    // netcfg_step_result would count it as install_ok and the code would go on without the lock.
    if (h == com::s_false || netcfg_step_result(u"Acquire lock", h) != install_ok) {
        if (holder) {
            cl::trace_format(&cl::error_tracer, "Class installer locked by %?\n", std::u16string(holder));
            remember_lock_holder(holder);
        }
        // The holder's text was allocated by the callee and is freed here, after its last use
        // above; the path that got the lock frees it as well.
        win::co_task_mem_free(holder);
        release(lock);
        release(cfg);
        return h == com::netcfg_e_need_reboot ? install_error_reboot : h == com::s_false ? install_locked
                                                                                         : install_error;
    }
    win::co_task_mem_free(holder);
    // The write lock must be held before initialize for changes to be allowed. From here on a
    // failure has to give back the lock itself, not just the interface pointer.
    if (!install_success(netcfg_step_result(u"Initialize class installer", cfg->initialize(nullptr)))) {
        lock->release_write_lock();
        release(lock);
        release(cfg);
        return install_error;
    }
    release(lock);   // the write lock itself stays held until the end

    // Stays an error when the class or its setup object can't be obtained, so those failures need
    // no branch of their own.
    install_result result = install_error;
    com::obo_token obo;
    obo.type = com::obo_user;
    if (install) {
        com::inetcfg_class_setup* setup = nullptr;
        h = cfg->query_net_cfg_class(&setup_class, com::iid_inetcfg_class_setup, reinterpret_cast<void**>(&setup));
        if (netcfg_step_result(u"Get network class setup", h) == install_ok && setup) {
            cl::trace_write(&cl::msg_tracer, "Install+\n");
            cl::tracer_flush(&cl::msg_tracer);
            com::inetcfg_component* component = nullptr;
            h = setup->install(id.c_str(), &obo, 0, 0, nullptr, nullptr, &component);
            cl::trace_write(&cl::msg_tracer, "Install-\n");
            result = netcfg_step_result(u"Component install", h);
            release(component);
        }
        release(setup);
    } else {
        com::inetcfg_class* cls = nullptr;
        com::inetcfg_class_setup* setup = nullptr;
        h = cfg->query_net_cfg_class(&setup_class, com::iid_inetcfg_class, reinterpret_cast<void**>(&cls));
        if (netcfg_step_result(u"Get network class", h) == install_ok && cls) {
            h = cls->query_interface(com::iid_inetcfg_class_setup, reinterpret_cast<void**>(&setup));
            if (netcfg_step_result(u"Get network class setup object", h) == install_ok && setup) {
                com::inetcfg_component* component = nullptr;
                // The lookup can succeed and still yield no component, which is why the code below
                // tests both h and the pointer.
                h = cls->find_component(id.c_str(), &component);
                result = netcfg_step_result(u"Find component " + id, h);
                install_result hook_answer = install_ok;
                if (!component) {
                    // The hook runs even with nothing to remove, so its own cleanup still takes
                    // place; it must accept a null component.
                    if (hook)
                        hook(nullptr);
                    // A search that failed is no proof of absence: its failure stands.
                    if (h >= 0)
                        result = not_installed;
                }
                if (h >= 0 && component && install_success(result)) {
                    if (hook)
                        hook_answer = hook(component);
                    // The hook's answer is only recorded and doesn't stop the removal. If it
                    // answers 3 and de_install succeeds, the result goes from 0 to 3 and remains
                    // 3.
                    result = netcfg_combine(result, hook_answer);
                    cl::trace_write(&cl::msg_tracer, "Deinstall+\n");
                    char16_t* refs = nullptr;
                    h = setup->de_install(component, &obo, &refs);
                    win::co_task_mem_free(refs);
                    cl::trace_write(&cl::msg_tracer, "Deinstall-\n");
                    result = netcfg_combine(result, netcfg_step_result(u"Component deinstall", h));
                }
                release(component);
            }
        }
        release(setup);
        release(cls);
    }
    // Installing or removing a component only prepares the change; apply makes it take effect.
    // After a failure it is skipped, and the uninitialize below drops what was prepared.
    if (install_success(result)) {
        cl::trace_write(&cl::msg_tracer, "Apply+\n");
        cl::tracer_flush(&cl::msg_tracer);
        h = cfg->apply();
        cl::trace_write(&cl::msg_tracer, "Apply-\n");
        result = netcfg_combine(result, netcfg_step_result(u"Apply changes", h));
    }
    // Has to come before the write lock is released, in reverse order of the setup. The lock
    // interface was released early, so it is queried again just to unlock.
    cfg->uninitialize();
    h = cfg->query_interface(com::iid_inetcfg_lock, reinterpret_cast<void**>(&lock));
    if (netcfg_step_result(u"Get lock object2", h) == install_ok && lock) {
        lock->release_write_lock();
        release(lock);
    }
    release(cfg);
    if (result == not_installed)
        result = install_ok;
    cl::trace_format(&cl::msg_tracer, "Netcfg complete (%?).\n", result);
    return result;
}

// Adds or deletes a value named after the file name of this module, without its folder. If the key
// can be neither opened nor created it returns silently, as logging must not decide the outcome of
// an install.
void setupapi_log_level(bool install)
{
    constexpr char16_t key_path[] = u"Software\\Microsoft\\Windows\\CurrentVersion\\Setup\\AppLogLevels";
    cl::winreg_key key;
    if (!cl::winreg_open(key, key_path, win::hkey_local_machine, win::key_write) &&
        !cl::winreg_create(key, key_path, win::hkey_local_machine, win::reg_option_non_volatile, win::key_write))
        return;
    const std::u16string name = cl::path_file_name(cl::own_module_path());
    if (install)
        cl::winreg_set_value(key, name.c_str(), &app_log_level, 4, win::reg_dword);
    else
        cl::winreg_delete_value(key, name.c_str());
}

// Sets the log level first, so that an install already runs with it; a removal deletes the value
// before it starts. Only the component step determines the result.
install_result netcfg_component_call(const com::guid& setup_class, std::u16string_view component_id, bool install,
                                     pre_removal_hook hook)
{
    setupapi_log_level(install);
    return netcfg_component(setup_class, component_id, install, hook);
}

// Takes one class out of the list and never adds one. All entries that match without regard to
// case go: from "scheduler", "Abc", "abc" with filter class "ABC" only "scheduler" is left.
void network_filterclass_update(std::u16string_view filter_class)
{
    cl::winreg_key key;
    std::vector<std::u16string> list;
    // Full access, since the same key is read and then written. If the list can't be read, the
    // function returns here rather than write back an empty one over the other entries.
    if (!cl::winreg_open(key, u"SYSTEM\\CurrentControlSet\\Control\\Network", win::hkey_local_machine,
                         win::key_all_access) ||
        !cl::winreg_query_multi_sz(key, u"Filterclasses", list))
        return;
    std::erase_if(list, [&](const std::u16string& s) { return win::same_text_nocase(s, filter_class); });
    cl::trace_format(&cl::msg_tracer, "Removed filterclass '%?'\n", filter_class);
    cl::winreg_set_multi_sz(key, u"Filterclasses", list);
}

}  // namespace velkond
