// task_scheduler.h: the task scheduler's service as its published
// interfaces offer it: folders, task definitions with their registration
// info, principal, settings, triggers and program actions, registration and
// deletion. Folders and tasks are keys of the machine's registry below
// task_tree_key; a task registered with a registration trigger runs its
// program action at once through the process layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"

namespace com {

inline constexpr guid clsid_task_scheduler = {0x0F87369F, 0xA4E5, 0x4CFC, {0xBD, 0x3E, 0x73, 0xE6, 0x15, 0x45, 0x72, 0xDD}};

constexpr hresult hresult_from_win32(uint32_t error)
{
    return error == 0 ? s_ok : make_hresult(0x80070000u | (error & 0xFFFFu));
}
inline constexpr hresult hr_file_not_found = hresult_from_win32(2);
inline constexpr hresult hr_path_not_found = hresult_from_win32(3);
inline constexpr hresult hr_dir_not_empty = hresult_from_win32(145);
inline constexpr hresult hr_already_exists = hresult_from_win32(183);

// The published constants the programs use.
inline constexpr int32_t task_logon_interactive_token = 3;
inline constexpr int32_t task_instances_parallel = 0;
inline constexpr int32_t task_trigger_registration = 7;
inline constexpr int32_t task_action_exec = 0;
inline constexpr int32_t task_create_or_update = 6;

// Where the records lie, below HKEY_LOCAL_MACHINE.
inline constexpr std::u16string_view task_tree_key = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Schedule\\TaskCache\\Tree";

struct exec_action {
    std::u16string path, arguments, working_directory;
};

// ITaskDefinition with what it holds (registration info, principal,
// settings, the triggers by type and the program actions).
struct task_definition {
    std::u16string author, description;
    int32_t logon_type = 0;
    int32_t run_level = 0;
    bool start_when_available = false;
    int32_t multiple_instances = 1;   // the default: queue
    bool disallow_start_if_on_batteries = true;
    bool stop_if_going_on_batteries = true;
    std::vector<int32_t> triggers;
    std::vector<exec_action> actions;
};

// ITaskFolder: a path below the root ("\" for the root, "\A\B" below it).
// Names of subfolders and tasks may hold '\' to reach further down.
class task_folder {
public:
    const std::u16string& path() const { return folder_path; }
    // hr_already_exists when a folder or task has the name; the parents
    // are created as needed.
    hresult create_folder(std::u16string_view name, task_folder& out) const;
    // hr_file_not_found when there is no such folder.
    hresult get_folder(std::u16string_view name, task_folder& out) const;
    // hr_file_not_found when missing, hr_dir_not_empty while it holds
    // folders or tasks; the root cannot be deleted (e_invalidarg).
    hresult delete_folder(std::u16string_view name) const;
    // RegisterTaskDefinition: only task_create_or_update and an interactive
    // token logon are taken (e_invalidarg otherwise); a definition without
    // actions is refused as the service refuses it; a folder of the name
    // gives hr_already_exists.
    hresult register_task_definition(std::u16string_view name, const task_definition& definition, int32_t flags,
                                     int32_t logon_type, std::u16string_view sddl) const;
    hresult get_task(std::u16string_view name, task_definition& out) const;
    // hr_file_not_found when there is no such task.
    hresult delete_task(std::u16string_view name) const;

private:
    friend class task_service;
    std::u16string folder_path = u"\\";
};

// ITaskService: connect (local machine and current user only), then
// folders and new definitions. Without COM on the thread every call
// answers co_e_notinitialized; before connect, folders are refused.
class task_service {
public:
    hresult connect();
    hresult get_folder(std::u16string_view path, task_folder& out) const;
    hresult new_task(task_definition& out) const;

private:
    bool connected = false;
};

}  // namespace com
