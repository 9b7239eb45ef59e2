// driver_calls.cpp: velkond's exports bound through the library cache for
// one call each, the driver's text commands over its control device, and
// the setup mailslot's reader.
#include "installer/tasks/driver_calls.h"

#include <vector>

#include "common/dll/dll_cache.h"
#include "common/drvcall/driver_result.h"
#include "common/drvcall/ioctl_error.h"
#include "common/drvcall/text_command.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/registry/winreg_key.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "installer/actionlog/action_log_store.h"
#include "installer/actionlog/rollback.h"
#include "installer/actionlog/write_checks.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/data_dir_tasks.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/publisher_certificate.h"
#include "installer/tasks/trusted_publisher.h"
#include "platform/com/com.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/mailslot/mailslot.h"
#include "platform/win32/sync/win_error.h"

namespace setup {

namespace {

using install_driver_ex_fn = uint32_t(const char16_t* install_dir, const char16_t* log_file, uint64_t caller);
using uninstall_driver_ex_fn = uint32_t(const char16_t* log_file, uint64_t caller);

// The code treated specially here: finish() gives it a user text, and update_uninstall_prev_inst
// stops at it instead of going on.
constexpr uint32_t code_locked = 4;

// The export of the folder's velkond.dll, bound for one call: the library
// stays loaded while the binding holds.
struct velkond_export {
    // Must stay declared before the function pointer: members are initialised in this order and
    // the lookup uses the path. The same text releases the library later.
    std::u16string library;
    // Null when the export was not found. Callers must test it before the call, and the destructor
    // then releases nothing.
    void* function = nullptr;

    // Binds the export for a call that has not run yet: code 1 and no user
    // text until it does; a missing export is traced.
    velkond_export(std::u16string_view dir, const char* name, uint32_t& code, std::u16string& user_text)
        : library(cl::with_backslash(dir) + u"velkond.dll"),
          function(cl::dll_cache_get_proc(cl::process_dll_cache(), library, name, true))
    {
        // Both outputs are set before the lookup result is looked at, so a caller that returns
        // early on a missing export already has them filled in.
        user_text.clear();
        code = 1;
        if (!function) cl::trace_format(&cl::msg_tracer, "Could not find %?() in velkond.dll.\n", name);
    }
    ~velkond_export()
    {
        // Pairs with a successful lookup in the constructor. The function pointer must not be used
        // after this, as the library may be unloaded.
        if (function) cl::dll_cache_release(cl::process_dll_cache(), library);
    }
    // A copy would release the same library a second time.
    velkond_export(const velkond_export&) = delete;
    velkond_export& operator=(const velkond_export&) = delete;
};

// COM on the calling thread around one export call.
struct com_apartment {
    com_apartment() { com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded); }
    ~com_apartment() { com::co_uninitialize(); }
};

std::u16string lang(const char* key) { return cl::ml.get(key); }

// The code-4 user text, with the trace line that goes with it.
void locked_user_text(std::u16string& user_text)
{
    cl::trace_write(&cl::msg_tracer, "Daemon could not acquire write lock.\n");
    // The holder is looked up now, after the call has failed, so the text names whoever is
    // recorded at this moment.
    user_text = netcfg_lock_note();
}

// Turns a result code into the return value of both calls. For codes other than 4 the user text
// stays empty, as the binding left it.
bool finish(uint32_t code, std::u16string& user_text)
{
    if (code == code_locked) locked_user_text(user_text);
    return driver_result_ok(code);
}

}  // namespace


// Appended without a separator, as windows_dir() ends in a backslash. Both exports get this path,
// so installation and uninstallation trace to the same file.
std::u16string driver_log_file() { return cl::windows_dir() + u"Korvalune_Setup_Log.txt"; }

// The order matters: bind the export, save the undo record, add the certificate, call velkond,
// take the certificate out, then drop the undo record. At each point where setup could be ended
// with the certificate in place, the record already exists.
bool install_driver(std::u16string_view dir, bool trust_publisher, uint32_t& code, std::u16string& user_text,
                    std::u16string_view undo_key)
{
    crash_mark_func("install_driver");
    velkond_export entry(dir, "install_driver_ex", code, user_text);
    // Leaves before the certificate store is opened, so there is nothing to undo or close.
    if (!entry.function) return false;
    // A certificate that was not there is ours to take out: its undo is
    // saved before it goes in, so that a setup ended during the driver's
    // installation leaves it to the undo of the uninstallation or of the
    // next run, instead of a certificate that every later run leaves alone.
    const std::u16string certificate = tp_certificate_key(publisher_thumbprint);
    // Stays empty when no trust was asked for, no undo key was given, or the certificate's key was
    // there already.
    std::u16string undo_record;
    if (trust_publisher && !undo_key.empty()) {
        cl::winreg_key existing;
        // Opening the key serves as the test for existence; a failed open counts as "not there"
        // and leads to a record.
        if (!cl::winreg_open(existing, certificate.c_str(), win::hkey_local_machine, win::key_read))
            undo_record = action_log_save_record(undo_key, action_record{5, {certificate}});
    }
    tp_store store = tp_open_store();
    bool added_by_registry = false;
    // The registry is written just when adding through the store fails. The flag remembers which
    // way was taken, so that the removal below uses the matching one.
    if (trust_publisher && !tp_add_certificate(store, publisher_certificate, publisher_certificate_size))
        added_by_registry = tp_add_certificate_reg(publisher_thumbprint, publisher_certificate_properties,
                                                   publisher_certificate_properties_size);
    cl::trace_write(&cl::msg_tracer, "Installing driver.\n");
    // Flushed before control passes to velkond, so the line above is written out even if the call
    // does not return.
    cl::tracer_flush(&cl::msg_tracer);
    {
        // The scope ends COM right after the call, before the certificate is taken out again.
        com_apartment com;
        // The export takes null-terminated texts, which a view does not promise; these copies also
        // have to live until the call returns.
        const std::u16string folder(dir), log = driver_log_file();
        code = reinterpret_cast<install_driver_ex_fn*>(entry.function)(folder.c_str(), log.c_str(),
                                                                       driver_caller_value);
    }
    cl::trace_format(&cl::msg_tracer, "Driver installation finished with code %u: %?\n", code, driver_result_text(code));
    // Runs whatever the code was, so a failed driver installation does not leave the certificate
    // behind by skipping this step.
    if (trust_publisher) {
        if (added_by_registry) tp_remove_certificate_reg(publisher_thumbprint);
        else tp_remove_certificate(store);
        cl::winreg_key left;
        // The undo record is dropped only once the key can no longer be opened. If the removal did
        // not work, the record stays and a later undo can still take the certificate out.
        if (!cl::winreg_open(left, certificate.c_str(), win::hkey_local_machine, win::key_read))
            action_log_remove_saved_record(undo_key, undo_record);
    }
    crash_mark_func("install_drive-done");
    // Evaluated before the store is closed and returned afterwards, so failure and success both
    // pass through tp_close.
    const bool ok = finish(code, user_text);
    tp_close(store);
    return ok;
}

// Follows the same pattern as install_driver without the certificate: bind, flush the trace, call
// within a COM scope, translate the code. A missing export returns false with code 1.
bool uninstall_driver(std::u16string_view dir, uint32_t& code, std::u16string& user_text)
{
    crash_mark_func("uninstall_driver");
    velkond_export entry(dir, "uninstall_driver_ex", code, user_text);
    if (!entry.function) return false;
    cl::trace_write(&cl::msg_tracer, "Uninstalling driver.\n");
    cl::tracer_flush(&cl::msg_tracer);
    {
        com_apartment com;
        const std::u16string log = driver_log_file();
        code = reinterpret_cast<uninstall_driver_ex_fn*>(entry.function)(log.c_str(), driver_caller_value);
    }
    cl::trace_format(&cl::msg_tracer, "Driver uninstallation finished with code %u: %?\n", code,
                     driver_result_text(code));
    return finish(code, user_text);
}

void update_uninstall_prev_inst(uint32_t& code)
{
    crash_mark_func("update_uninstall_prev_inst");
    // Soon replaced: uninstall_driver sets 1 while binding the export and then velkond's own code,
    // which is what the caller sees at the end.
    code = 0;
    cl::trace_write(&cl::msg_tracer, "Uninstalling existing driver with new daemon.\n");
    std::u16string user_text;
    if (!uninstall_driver(exe_dir(), code, user_text)) {
        cl::trace_format(&cl::msg_tracer, "Uninstalling driver failed (%?).\n", user_text);
        // A lock ends the update's removal here with the old installation's log and keys
        // untouched. Other failures, a missing export included, are traced and the undo goes on.
        if (code == code_locked) {
            cl::trace_format(&cl::msg_tracer, "Network components were locked by: %?\n", get_netcfg_write_lock_holder());
            return;
        }
        cl::trace_write(&cl::msg_tracer, "Trying to continue.\n");
    }
    std::u16string dir;
    uint32_t version = 0, build = 0;
    find_installed_version(dir, version, build);
    // Version 0 means no earlier installation was found, so there is no log to undo and the
    // version keys are left alone.
    if (!version) return;
    const std::u16string key = product_registry_key(settings().registry_product, version) + u"\\Installer";
    {
        // The check works on an action log of its own, which is gone before the undo loads a fresh
        // one.
        action_log check;
        std::deque<std::u16string> no_write_access;
        // Stops only when the check returned true and also named files; a check that returned
        // false does not hold up the undo.
        if (check_uninstall_write_permissions(check, key, no_write_access) && !no_write_access.empty()) {
            cl::trace_write(&cl::msg_tracer, "Cannot get write access to all files of the existing installation.\n");
            return;
        }
    }
    action_log saved;
    // Has to come before the version keys are deleted, because the key it loads the log from is
    // built from the old version.
    action_log_load_and_rollback(saved, key, false, false);
    delete_old_version_keys();
}

std::u16string netcfg_lock_note()
{
    const std::u16string holder = get_netcfg_write_lock_holder();
    // The product's name is the first argument in both texts and the holder the second, so
    // translations must keep to that number of placeholders.
    if (holder.empty()) return cl::format(lang("err_write_lock").c_str(), lang("product"));
    return cl::format(lang("err_write_lock_process").c_str(), lang("product"), holder);
}

bool device_text_command(std::u16string_view device, uint32_t control_code, std::u16string_view command,
                         std::u16string& answer)
{
    // The name becomes a device path: "KORVALUNE$D" is opened as "\\.\KORVALUNE$D".
    win::handle h = win::open_device(u"\\\\.\\" + std::u16string(device), true);
    if (h == win::invalid_handle_value) {
        cl::trace_format(&cl::error_tracer, "Unable to open device '%?'.\n", device);
        return false;
    }
    // The error is kept so that the device can be closed before the result is formed; 0 stands for
    // success.
    const uint32_t error = cl::string_ioctl_command(h, control_code, command, answer, cl::text_reply_limit, false);
    cl::ioctl_error_text(error);
    win::close_handle(h);
    return error == 0;
}

std::u16string send_driver_command(std::u16string_view command)
{
    std::u16string answer;
    // Clearing discards anything a failed command may have left in the answer. Callers cannot tell
    // a failure from an empty reply; those who need to should use device_text_command.
    if (!device_text_command(driver_device_name, cl::text_command_ioctl, command, answer)) answer.clear();
    return answer;
}

void set_driver_events()
{
    crash_mark_func("set_driver_events");
    send_driver_command(u"@set_events");
}

win::handle create_setup_mailslot(std::u16string_view name)
{
    const std::u16string path = u"\\\\.\\mailslot\\" + std::u16string(name);
    // A maximum size of 0 accepts messages of any length. The endless read timeout does not block
    // read_mailslot, which asks for a pending message before each read.
    win::handle h = win::create_mailslot_w(path.c_str(), 0, win::mailslot_wait_forever);
    // Null is mapped to the invalid value, so callers have one failure value to test.
    return h ? h : win::invalid_handle_value;
}

bool read_mailslot(win::handle mailslot, std::string& text)
{
    // Holds the size in bytes of the next message, or mailslot_no_message when none is pending;
    // each query refreshes it.
    uint32_t next = 0;
    if (!mailslot || mailslot == win::invalid_handle_value ||
        !win::get_mailslot_info(mailslot, nullptr, &next, nullptr, nullptr))
        return false;
    bool read_any = false;
    while (next != win::mailslot_no_message) {
        // A mailslot read delivers one whole message and fails if the buffer is too small, so the
        // buffer is sized anew for each. An empty message gives size 0 and still counts as read.
        std::vector<char> buffer(next);
        uint32_t got = 0;
        // A failed read ends the loop, but the messages appended before it are kept and decide the
        // result.
        if (!win::read_mailslot(mailslot, buffer.data(), next, &got)) break;
        // Messages are joined without a separator, so the sender's texts must carry their own
        // boundaries if the reader needs them.
        text.append(buffer.data(), got);
        read_any = true;
        // If this query fails, at least one message has been read already, hence true.
        if (!win::get_mailslot_info(mailslot, nullptr, &next, nullptr, nullptr)) return true;
    }
    return read_any;
}

std::string read_mailslot_text(win::handle mailslot)
{
    std::string text;
    // The result is dropped: no message, an unusable handle and empty messages all come back as an
    // empty text.
    read_mailslot(mailslot, text);
    return text;
}

}  // namespace setup
