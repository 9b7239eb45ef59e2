// install_state.cpp: the installed folder and the setup mailslot's messages.
#include "dll/install/install_state.h"

#include "common/system/mailslot_client.h"

namespace velkond {

std::u16string& installed_dir()
{
    static std::u16string dir;
    return dir;
}

void send_setup_message(const std::string& message)
{
    cl::mailslot_client& slot = cl::setup_mailslot();
    if (cl::mailslot_client_is_open(slot))
        cl::mailslot_client_write(slot, message);
}

}  // namespace velkond
