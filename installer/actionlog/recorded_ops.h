// recorded_ops.h: the installer's changes to files and the registry, each
// recorded in the action log when it succeeds so that the undo can take it
// back. On failure last_error and last_error_message say why, and a trace
// line says it too.
#pragma once

#include <cstdint>
#include <string>

#include "common/registry/winreg_key.h"
#include "installer/actionlog/action_log_store.h"

namespace setup {

// Retries a locked destination for up to 10 s; kind 9 when the destination
// needs confirmation, 13 when the source lies in keep_time_dirs, else 2.
bool action_log_copy_file(action_log& log, std::u16string_view source, std::u16string_view destination,
                          bool overwrite);
// Renames a file changed since it was copied to the first free
// "<path>.bak", "<path>.bak.01", ... and lists it in backup_files.
bool action_log_backup_changed_file(action_log& log, std::u16string_view destination);
bool action_log_copy_dir(action_log& log, std::u16string_view source, std::u16string_view destination,
                         std::u16string_view pattern, bool recurse, bool trace_each);
// An existing directory is recorded too (kind 1), so that the undo removes
// it when it is empty.
bool action_log_create_directory(action_log& log, std::u16string_view path);
// Creates the missing directories of the path, outermost first, each
// recorded as kind 1.
bool create_directory_tree(action_log& log, std::u16string_view path);
bool action_log_create_file(action_log& log, std::u16string_view path, bool record_only);
bool action_log_create_file_link(action_log& log, std::u16string_view link, std::u16string_view arguments,
                                 std::u16string_view working_dir, std::u16string_view description,
                                 std::u16string_view target, std::u16string_view icon, int32_t icon_index);
bool action_log_create_program_group(action_log& log, std::u16string_view name, std::u16string* folder);
bool action_log_create_reg_value(action_log& log, std::u16string_view key, std::u16string_view name,
                                 std::u16string_view data, bool record_only);
bool action_log_create_reg_key(action_log& log, std::u16string_view key);
// Records the value's present content (REG_SZ or REG_DWORD) as kind 11 and,
// unless record_only, deletes the value; a key that does not open is true
// with nothing recorded.
bool action_log_set_reg_value(action_log& log, std::u16string_view key, std::u16string_view name, bool record_only);

// The undo's writes into the key the wrapper holds open.
bool reg_key_set_string(cl::winreg_key& key, const char16_t* name, std::u16string_view text);
bool reg_key_set_dword(cl::winreg_key& key, const char16_t* name, uint32_t value);

}  // namespace setup
