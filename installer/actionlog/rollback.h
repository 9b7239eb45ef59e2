// rollback.h: the undo of an action log, record by record from the last,
// with the lists of what stays for the user; a file in use moved out of the
// way; and the remote-delete copy that removes setup's own program file
// once setup has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "installer/actionlog/action_log_store.h"

namespace setup {

// Exactly 2n hexadecimal digits, two a byte, high nibble first.
bool hex_to_bytes(std::u16string_view text, size_t n, uint8_t* out);
// Renames the file to "<base>_CAN_BE_DELETED_<local time><ext>" beside it.
bool rename_locked_file(action_log& log, std::u16string_view path);
// Undoes every record from the last to the first; always true. With self
// delete allowed, setup's own file goes to the remote-delete copy; with
// confirm user files, existing files of kinds 9 and 10 are listed, not
// deleted.
bool action_log_rollback(action_log& log, bool self_delete_allowed, bool confirm_user_files);
bool action_log_load_and_rollback(action_log& log, std::u16string_view key_path, bool self_delete_allowed,
                                  bool confirm_user_files);
// The remote-delete copy's work, given the command text after its program
// name ("-delete <pid> \\"<path>\\""): waits for that process to end, then
// deletes the file and its then empty folder. True when the folder went.
bool remote_self_delete(std::u16string_view command_text);

}  // namespace setup
