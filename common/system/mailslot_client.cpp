// mailslot_client.cpp: opening, writing and closing a mailslot's write end.
#include "common/system/mailslot_client.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/file/file.h"
#include "platform/win32/mailslot/mailslot.h"

namespace cl {

// Keeps one write handle per record, with the invalid handle value meaning closed; open, write,
// close and the state query test or set that one field. Opening closes an earlier handle first, so
// a record holds at most one. The destructor runs the same close, which is harmless on a closed
// record.
mailslot_client::~mailslot_client()
{
    handle_close(*this);
}

mailslot_client& mailslot_client_init(mailslot_client& m)
{
    // Overwrites the handle without closing it, so the record must not be open here.
    m.handle = win::invalid_handle_value;
    return m;
}

void handle_close(mailslot_client& m)
{
    if (m.handle == win::invalid_handle_value) return;
    win::close_handle(m.handle);
    // Marks the record closed, so a second close returns early.
    m.handle = win::invalid_handle_value;
}

bool mailslot_client_is_open(const mailslot_client& m)
{
    return m.handle != win::invalid_handle_value;
}

bool mailslot_client_open(mailslot_client& m, std::u16string_view name)
{
    handle_close(m);
    const std::u16string path = u"\\\\.\\mailslot\\" + std::u16string(name);
    m.handle = win::open_mailslot_w(path.c_str(), win::generic_write, win::file_share_read, win::open_existing);
    return m.handle != win::invalid_handle_value;
}

bool mailslot_client_write(mailslot_client& m, const std::string& message)
{
    if (m.handle == win::invalid_handle_value) return false;
    uint32_t written = 0;
    return win::write_mailslot(m.handle, message.data(), uint32_t(message.size()), &written);
}

mailslot_client& setup_mailslot()
{
    static mailslot_client record;
    return record;
}

}  // namespace cl
#endif
