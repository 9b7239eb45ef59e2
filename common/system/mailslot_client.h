// mailslot_client.h: the write end of a mailslot, through which the driver
// installation reports its progress to setup.
#pragma once

#include <string>
#include <string_view>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

// The mailslot setup reads.
inline constexpr char16_t setup_mailslot_name[] = u"Tumo Korvalune setup mailslot";

struct mailslot_client {
    win::handle handle = win::invalid_handle_value;   // closed when invalid
    mailslot_client() = default;
    ~mailslot_client();
    mailslot_client(const mailslot_client&) = delete;
    mailslot_client& operator=(const mailslot_client&) = delete;
};

mailslot_client& mailslot_client_init(mailslot_client& m);
void handle_close(mailslot_client& m);
bool mailslot_client_is_open(const mailslot_client& m);
// Closes an open handle, then opens "\\.\mailslot\<name>" for writing;
// false (and closed) when no server has the name.
bool mailslot_client_open(mailslot_client& m, std::u16string_view name);
// The message's bytes, without a terminator, as one message.
bool mailslot_client_write(mailslot_client& m, const std::string& message);

// The library's record for the driver installation: closed until it opens
// it, and closed again at exit.
mailslot_client& setup_mailslot();

}  // namespace cl
#endif
