// remote_host_standin.cpp: the remote host of a build without the web
// status server's skins: no display key is ever pending and pictures are
// dropped.
#include "dll/skin/remote_host.h"

namespace skin {

bool remote_skin_take_keydown(skin_window&, int32_t) { return false; }

bool remote_skin_take_keyup(skin_window&, int32_t) { return false; }

void store_remote_skin_png(skin_window&, const canvas&, uint8_t) {}

}  // namespace skin
