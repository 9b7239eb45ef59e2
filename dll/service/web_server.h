// web_server.h: the web status server's start (with the skin and web part)
// and stop, as the service core calls them.
#pragma once

namespace velkond {

void init_skins();
void stop_web_server();

}  // namespace velkond
