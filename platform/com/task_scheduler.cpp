// task_scheduler.cpp: folders and tasks as registry keys: a folder is a key
// without the value "kind", a task a key whose "kind" is "task" with its
// definition in values. Registering a task with a registration trigger
// starts its program actions at once; the start's error is kept as the
// task's "last_result".
#include "platform/com/task_scheduler.h"

#include <memory>

#include "platform/machine/registry.h"
#include "platform/win32/process/process.h"
#include "platform/win32/sync/handle_table.h"
#include "platform/win32/sync/win_error.h"

namespace com {
namespace {

using machine::registry_store;

// "\A\B" and "C\D" joined as "\A\B\C\D"; empty parts are dropped. False
// for a component "." or "..".
bool join(const std::u16string& folder, std::u16string_view name, std::u16string& out)
{
    // The joined text is split at '\' and rebuilt with one '\' before each part that is left.
    // Folder "\" and name "A\B\" give "\\A\B\", whose parts are "", "", "A", "B" and "", so out
    // ends as "\A\B". On false, out may hold the parts before the bad one, so callers return
    // without using it.
    out.clear();
    const std::u16string all = folder + u"\\" + std::u16string(name);
    // The bound includes all.size() because a trailing '\' leaves one empty part there; substr
    // accepts that position, and at then becomes all.size() + 1, which ends the loop.
    for (size_t at = 0; at <= all.size();) {
        size_t end = all.find(u'\\', at);
        if (end == std::u16string::npos) end = all.size();
        const std::u16string_view part = std::u16string_view(all).substr(at, end - at);
        if (part == u"." || part == u"..") return false;
        if (!part.empty()) out += u"\\" + std::u16string(part);
        at = end + 1;
    }
    // Nothing but separators or empty text means the root, so callers that must not touch the root
    // compare the result with "\".
    if (out.empty()) out = u"\\";
    return true;
}

std::u16string key_of(const std::u16string& path)
{
    // The root maps to the tree key itself: appending its "\" would leave a key path with an empty
    // last component. Other paths start with '\', so they can be appended as they are, "\A" giving
    // the tree key plus "\A".
    const std::u16string tree = u"\\Registry\\Machine\\" + std::u16string(task_tree_key);
    return path == u"\\" ? tree : tree + path;
}

hresult from_status(nt::status st)
{
    // A key deleted after it was opened is reported like one that never existed. Win32 error 5 is
    // access denied and becomes 0x80070005; failures not listed here fold into e_fail.
    if (nt::success(st)) return s_ok;
    if (st == nt::status::object_name_not_found || st == nt::status::key_deleted) return hr_file_not_found;
    if (st == nt::status::access_denied) return hresult_from_win32(5);
    return e_fail;
}

bool is_task(registry_store& store, machine::key_id key)
{
    // The value's bytes are compared, terminator included, and its type is not looked at. A key
    // without "kind" fails the query and so counts as a folder, which is why folders need no mark
    // of their own.
    machine::reg_value kind;
    return nt::success(store.query_value(key, u"kind", kind)) && kind.data == machine::reg_sz_bytes(u"task");
}

// The key of an existing folder (want_task false) or task.
hresult find(registry_store& store, const std::u16string& path, bool want_task, machine::key_id& key)
{
    // The kind has to match as well as the path: a task asked for as a folder, or a folder asked
    // for as a task, gives hr_file_not_found, so callers can't act on the wrong sort of key.
    if (const hresult h = from_status(store.open_key(machine::no_key, key_of(path), key)); failed(h)) return h;
    return is_task(store, key) == want_task ? s_ok : hr_file_not_found;
}

void put_text(registry_store& store, machine::key_id key, std::u16string_view name, std::u16string_view text)
{
    store.set_value(key, name, machine::reg_sz, machine::reg_sz_bytes(text));
}

void put_number(registry_store& store, machine::key_id key, std::u16string_view name, uint32_t v)
{
    store.set_value(key, name, machine::reg_dword, machine::reg_dword_bytes(v));
}

std::u16string get_text(registry_store& store, machine::key_id key, std::u16string_view name)
{
    // The bytes are UTF-16 with the low byte first: 41 00 42 00 00 00 gives "AB". Reading stops at
    // the first null, and an odd last byte is ignored. A missing value or one of another type
    // reads as empty text.
    machine::reg_value v;
    std::u16string out;
    if (!nt::success(store.query_value(key, name, v)) || v.type != machine::reg_sz) return out;
    for (size_t i = 0; i + 1 < v.data.size(); i += 2) {
        const char16_t c = char16_t(v.data[i] | (v.data[i + 1] << 8));
        if (c == 0) break;
        out += c;
    }
    return out;
}

uint32_t get_number(registry_store& store, machine::key_id key, std::u16string_view name)
{
    // A missing value and one that is not four bytes long both read as 0, so callers can't tell
    // them from a stored 0. The bytes 07 00 00 00 give 7.
    machine::reg_value v;
    if (!nt::success(store.query_value(key, name, v)) || v.data.size() != 4) return 0;
    // Each byte is widened to uint32_t before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return uint32_t(v.data[0]) | uint32_t(v.data[1]) << 8 | uint32_t(v.data[2]) << 16 | uint32_t(v.data[3]) << 24;
}

std::u16string indexed(std::u16string_view name, size_t i)
{
    // Builds the value names of list entries: "trigger" and 0 give "trigger0". Registration and
    // get_task both go through here, so what one writes the other finds.
    std::u16string out(name);
    for (char c : std::to_string(i)) out += char16_t(c);
    return out;
}

// Starts a program action as the service does: the path as given and the
// arguments as one command line. 0 or the error of the start.
uint32_t run_action(const exec_action& a)
{
    std::u16string line = a.path;
    // A space is put between path and arguments unless the arguments already begin with one, so
    // "-x" and " -x" lead to the same command line.
    if (!a.arguments.empty()) line += (a.arguments.front() == u' ' ? u"" : u" ") + a.arguments;
    win::startupinfo_w startup;
    win::process_information pi;
    // With no application name, Win32 takes the program from the first word of the command line. A
    // null directory lets the program start in the caller's current one.
    if (!win::create_process_w(nullptr, line.c_str(), nullptr, nullptr, false, 0, nullptr,
                               a.working_directory.empty() ? nullptr : a.working_directory.c_str(), &startup, &pi))
        return win::get_last_error();
    // Closing both handles does not end the program: it runs on unattended, and its exit code is
    // not collected.
    win::close_handle(pi.thread);
    win::close_handle(pi.process);
    return 0;
}

hresult ready(bool connected)
{
    // A thread without COM is reported first, so a service that is both unconnected and used
    // without COM answers co_e_notinitialized.
    if (!co_initialized()) return co_e_notinitialized;
    return connected ? s_ok : e_fail;   // folders only after connect
}

}  // namespace

hresult task_service::connect()
{
    if (!co_initialized()) return co_e_notinitialized;
    // The registry must be reachable before the flag is set; a failed connect leaves the service
    // as it was.
    if (!machine::registry()) return e_fail;
    connected = true;
    return s_ok;
}

hresult task_service::get_folder(std::u16string_view path, task_folder& out) const
{
    if (const hresult h = ready(connected); failed(h)) return h;
    // Joining onto an empty folder makes the path absolute, so "A", "\A" and "\A\" all name "\A",
    // and empty text names the root.
    std::u16string full;
    if (!join(u"", path, full)) return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    // The root's key is created when it is missing, so the root folder can be had on a machine
    // where nothing was registered yet. Other folders have to exist already.
    if (full == u"\\") {
        machine::key_id root;
        if (const hresult h = from_status(store->create_key(machine::no_key, key_of(full), root)); failed(h)) return h;
    } else if (const hresult h = find(*store, full, false, key); failed(h)) {
        return h;
    }
    // The folder object keeps just the path, not the key, so each later call looks the key up
    // again and notices a folder deleted in the meantime.
    out.folder_path = full;
    return s_ok;
}

hresult task_service::new_task(task_definition& out) const
{
    if (!co_initialized()) return co_e_notinitialized;
    // Whatever out held before is replaced by the defaults. This needs COM but no connection, as
    // the registry is not touched.
    out = task_definition{};
    return s_ok;
}

hresult task_folder::create_folder(std::u16string_view name, task_folder& out) const
{
    std::u16string full;
    // A name that joins to the root is refused, since the root can't be created as a new folder.
    if (!join(folder_path, name, full) || full == u"\\") return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    // create_key also succeeds on a key that is already there, so the disposition has to tell the
    // two apart. An existing task of that name is reported the same way as an existing folder.
    machine::disposition how = machine::disposition::opened;
    if (const hresult h = from_status(store->create_key(machine::no_key, key_of(full), key, &how)); failed(h)) return h;
    if (how == machine::disposition::opened) return hr_already_exists;
    out.folder_path = full;
    return s_ok;
}

hresult task_folder::get_folder(std::u16string_view name, task_folder& out) const
{
    std::u16string full;
    if (!join(folder_path, name, full)) return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    // The root is not looked up, because its key may not have been created yet; it counts as
    // present all the same.
    if (full != u"\\")
        if (const hresult h = find(*store, full, false, key); failed(h)) return h;
    out.folder_path = full;
    return s_ok;
}

hresult task_folder::delete_folder(std::u16string_view name) const
{
    std::u16string full;
    if (!join(folder_path, name, full) || full == u"\\") return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    // Looking for a folder keeps this call from removing a task of that name.
    if (const hresult h = find(*store, full, false, key); failed(h)) return h;
    const nt::status st = store->delete_key(key);
    // The registry refuses to delete a key that has subkeys, which here means folders or tasks
    // below it; that one status gets its own answer.
    return st == nt::status::cannot_delete ? hr_dir_not_empty : from_status(st);
}

hresult task_folder::register_task_definition(std::u16string_view name, const task_definition& d, int32_t flags,
                                              int32_t logon_type, std::u16string_view) const
{
    std::u16string full;
    if (name.empty() || !join(folder_path, name, full) || full == u"\\") return e_invalidarg;
    if (flags != task_create_or_update || logon_type != task_logon_interactive_token || d.actions.empty())
        return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id folder_key, key;
    // create_key below would bring a deleted folder back without a word, so the folder this object
    // stands for must still be there. The root is exempt, as its key may not exist yet.
    if (folder_path != u"\\")
        if (const hresult h = find(*store, folder_path, false, folder_key); failed(h)) return h;
    // A folder of that name stays a folder.
    if (nt::success(store->open_key(machine::no_key, key_of(full), key)) && !is_task(*store, key)) return hr_already_exists;
    // An existing task's key is opened and its values overwritten, which is the update half of
    // task_create_or_update.
    if (const hresult h = from_status(store->create_key(machine::no_key, key_of(full), key)); failed(h)) return h;
    const nt::status st = store->transact([&] {
        put_text(*store, key, u"kind", u"task");
        put_text(*store, key, u"author", d.author);
        put_text(*store, key, u"description", d.description);
        // The stored logon type comes from the definition; the logon_type argument is merely
        // checked above.
        put_number(*store, key, u"logon_type", uint32_t(d.logon_type));
        put_number(*store, key, u"run_level", uint32_t(d.run_level));
        put_number(*store, key, u"start_when_available", d.start_when_available);
        put_number(*store, key, u"multiple_instances", uint32_t(d.multiple_instances));
        put_number(*store, key, u"disallow_start_if_on_batteries", d.disallow_start_if_on_batteries);
        put_number(*store, key, u"stop_if_going_on_batteries", d.stop_if_going_on_batteries);
        // The counts decide how many indexed values belong to the task. Updating from three
        // triggers to one leaves "trigger1" and "trigger2" in the key, but get_task stops at the
        // count.
        put_number(*store, key, u"triggers", uint32_t(d.triggers.size()));
        for (size_t i = 0; i < d.triggers.size(); ++i) put_number(*store, key, indexed(u"trigger", i), uint32_t(d.triggers[i]));
        put_number(*store, key, u"actions", uint32_t(d.actions.size()));
        for (size_t i = 0; i < d.actions.size(); ++i) {
            put_text(*store, key, indexed(u"action_path", i), d.actions[i].path);
            put_text(*store, key, indexed(u"action_arguments", i), d.actions[i].arguments);
            put_text(*store, key, indexed(u"action_directory", i), d.actions[i].working_directory);
        }
        return nt::status::success;
    });
    if (const hresult h = from_status(st); failed(h)) return h;
    // Programs start after the definition is stored, so they can already read their own task.
    for (int32_t trigger : d.triggers) {
        if (trigger != task_trigger_registration) continue;
        uint32_t result = 0;
        for (const exec_action& a : d.actions)
            if (const uint32_t e = run_action(a)) result = e;
        put_number(*store, key, u"last_result", result);
        // Several registration triggers in one definition still start the actions once.
        break;
    }
    return s_ok;
}

hresult task_folder::get_task(std::u16string_view name, task_definition& out) const
{
    std::u16string full;
    if (!join(folder_path, name, full)) return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    if (const hresult h = find(*store, full, true, key); failed(h)) return h;
    // Filled apart from out, so a failed lookup leaves the caller's definition untouched. Numbers
    // missing from the key read as 0, not as the defaults of task_definition.
    task_definition d;
    d.author = get_text(*store, key, u"author");
    d.description = get_text(*store, key, u"description");
    d.logon_type = int32_t(get_number(*store, key, u"logon_type"));
    d.run_level = int32_t(get_number(*store, key, u"run_level"));
    d.start_when_available = get_number(*store, key, u"start_when_available") != 0;
    d.multiple_instances = int32_t(get_number(*store, key, u"multiple_instances"));
    d.disallow_start_if_on_batteries = get_number(*store, key, u"disallow_start_if_on_batteries") != 0;
    d.stop_if_going_on_batteries = get_number(*store, key, u"stop_if_going_on_batteries") != 0;
    const uint32_t triggers = get_number(*store, key, u"triggers"), actions = get_number(*store, key, u"actions");
    // At most 64 triggers and 64 actions are read back, so a damaged count in the registry can't
    // make the loops run for long.
    for (uint32_t i = 0; i < triggers && i < 64; ++i) d.triggers.push_back(int32_t(get_number(*store, key, indexed(u"trigger", i))));
    for (uint32_t i = 0; i < actions && i < 64; ++i)
        d.actions.push_back({get_text(*store, key, indexed(u"action_path", i)),
                             get_text(*store, key, indexed(u"action_arguments", i)),
                             get_text(*store, key, indexed(u"action_directory", i))});
    out = std::move(d);
    return s_ok;
}

hresult task_folder::delete_task(std::u16string_view name) const
{
    std::u16string full;
    if (!join(folder_path, name, full)) return e_invalidarg;
    const std::shared_ptr<registry_store> store = machine::registry();
    if (!store) return e_fail;
    machine::key_id key;
    // An empty name joins to the folder itself, and asking for a task then gives hr_file_not_found
    // instead of deleting that folder.
    if (const hresult h = find(*store, full, true, key); failed(h)) return h;
    return from_status(store->delete_tree(key));
}

}  // namespace com
