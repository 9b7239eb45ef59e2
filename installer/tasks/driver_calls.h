// driver_calls.h: setup's side of the driver installation: velkond's
// install and uninstall exports called from the new program files (with the
// publisher certificate trusted meanwhile), their result codes as trace and
// user texts, the text commands sent straight to the running driver, and
// the mailslot through which velkond reports failure tags.
#pragma once

#include <cstdint>
#include <string>

#include "common/drvcall/driver_result.h"
#include "platform/win32/sync/handle_table.h"

namespace setup {

// The value setup passes to both exports after their texts.
inline constexpr uint64_t driver_caller_value = 0x7365747570;   // "setup"
inline constexpr char16_t setup_mailslot_name[] = u"Tumo Korvalune setup mailslot";
inline constexpr char16_t driver_device_name[] = u"KORVALUNE$D";

// The result codes' texts and success rule, shared with kez.
using cl::driver_result_ok;
using cl::driver_result_text;
using cl::get_netcfg_write_lock_holder;
// The Windows folder's "Korvalune_Setup_Log.txt", where velkond traces.
std::u16string driver_log_file();

// Calls install_driver_ex of the folder's velkond.dll; with trust_publisher
// the publisher certificate is in the trusted-publisher store meanwhile.
// code 1 and an empty text when the export cannot be found; code 4 gives
// the user text about the network configuration's lock. With undo_key (an
// installation's saved action log), a certificate that this call adds is
// recorded there while it is in the store.
bool install_driver(std::u16string_view dir, bool trust_publisher, uint32_t& code, std::u16string& user_text,
                    std::u16string_view undo_key = {});
bool uninstall_driver(std::u16string_view dir, uint32_t& code, std::u16string& user_text);
// During an update, before the new files are copied: the previous
// installation's driver removed with the new velkond (setup's own folder),
// then the previous version's saved action log undone; code is that of the
// removal (0 before it). A locked network configuration stops it after the
// removal, files of the old installation that cannot be written before the undo.
void update_uninstall_prev_inst(uint32_t& code);
// The user's note on the lock: the product's name, and the holder's when
// one is recorded.
std::u16string netcfg_lock_note();

// "@set_events" to the driver, its answer ignored.
void set_driver_events();
// The driver's answer, empty when the command could not be sent.
std::u16string send_driver_command(std::u16string_view command);
bool device_text_command(std::u16string_view device, uint32_t control_code, std::u16string_view command,
                         std::u16string& answer);

// The server end of the mailslot; invalid_handle_value when it cannot be made.
win::handle create_setup_mailslot(std::u16string_view name);
// Appends every pending message, in arrival order; true when one was read.
// Never waits for a message that is not announced yet.
bool read_mailslot(win::handle mailslot, std::string& text);
std::string read_mailslot_text(win::handle mailslot);

}  // namespace setup
