// web_server.cpp: the web status server's start and stop as the service core
// calls them, with the metadata upload job that runs beside the server.
#include "dll/service/web_server.h"

#include "dll/service/meta_dump.h"
#include "dll/web/web_server.h"

namespace velkond {

void init_skins()
{
    ::init_skins();
    arm_meta_dump_upload();
}

void stop_web_server()
{
    // Waits for an upload in progress before the server goes.
    cancel_meta_dump_upload();
    ::stop_web_server();
}

}  // namespace velkond
