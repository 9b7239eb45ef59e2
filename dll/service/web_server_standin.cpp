// web_server_standin.cpp: the web status server as the service start and
// stop call it, answering as a disabled server: no thread, no state; only
// the metadata upload job that the web part arms runs.
#include "dll/service/web_server.h"

#include "dll/service/meta_dump.h"

namespace velkond {

void init_skins() { arm_meta_dump_upload(); }
void stop_web_server() { cancel_meta_dump_upload(); }

}  // namespace velkond
