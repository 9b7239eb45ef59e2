// remote_host.h: what a skin window in remote mode asks of its host, bound
// at link time: whether a key-down or key-up of a display key (1 … 16) is
// pending (taking it), and the finished picture with the window's alpha.
#pragma once

#include <cstdint>

namespace skin {

class canvas;
class skin_window;

bool remote_skin_take_keydown(skin_window& window, int32_t key);
bool remote_skin_take_keyup(skin_window& window, int32_t key);
// picture: straight alpha, the main rectangle's size.
void store_remote_skin_png(skin_window& window, const canvas& picture, uint8_t alpha);

}  // namespace skin
