// web_server_standin.cpp: the web status server as the service start and
// stop call it, answering as a disabled server: no thread, no state.
#include "dll/service/web_server.h"

namespace velkond {

void init_skins() {}
void stop_web_server() {}

}  // namespace velkond
