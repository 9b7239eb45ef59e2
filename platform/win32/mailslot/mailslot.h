// mailslot.h: mailslots: a server reads whole messages that any local
// process writes to "\\.\mailslot\<name>". Each is a Unix datagram socket in
// the machine root's objects folder, so a message arrives whole or not at
// all.
#pragma once

#include <cstdint>

#include "platform/win32/sync/handle_table.h"

namespace win {

inline constexpr uint32_t mailslot_wait_forever = 0xFFFFFFFF;
inline constexpr uint32_t mailslot_no_message = 0xFFFFFFFF;
inline constexpr uint32_t error_sem_timeout = 121;
inline constexpr uint32_t error_bad_netpath = 53;

// CreateMailslotW: the server end of "\\.\mailslot\<name>" (names compare
// without case). Messages are up to 64 KiB; max_message_size is kept and
// reported. error_already_exists when a live server has the name;
// error_invalid_name for another path.
handle create_mailslot_w(const char16_t* path, uint32_t max_message_size, uint32_t read_timeout_ms);
// GetMailslotInfo: the next message's size (mailslot_no_message when none)
// and whether messages wait (the count is 0 or 1).
bool get_mailslot_info(handle server, uint32_t* max_message_size, uint32_t* next_size, uint32_t* message_count,
                       uint32_t* read_timeout_ms);
// ReadFile on the server end: one whole message, waiting up to the read
// time-out; error_sem_timeout when none came, error_insufficient_buffer
// (the message stays) when the buffer is too small.
bool read_mailslot(handle server, void* buffer, uint32_t size, uint32_t* bytes_read);

// CreateFileW of "\\.\mailslot\<name>" for writing (OPEN_EXISTING): the
// client end; error_file_not_found when no server has the name.
handle open_mailslot_w(const char16_t* path, uint32_t desired_access, uint32_t share_mode,
                       uint32_t creation_disposition);
// WriteFile on the client end: the bytes as one message.
bool write_mailslot(handle client, const void* data, uint32_t size, uint32_t* bytes_written);

}  // namespace win
