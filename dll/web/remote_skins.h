// remote_skins.h: skins painted by the web status server for the browser
// under "/skins/": the map of remote skin windows with their display-key
// states and stored pictures as PNG, their end when nobody asks for them,
// and the server's own active area.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/http_server/mini_http_server.h"

namespace skin {
class skin_window;
}

namespace web {

// Most remote skins the server keeps; a request for a new key beyond them
// is not answered unless a skin nobody asks for any more makes room.
inline constexpr std::size_t max_remote_skins = 64;
// A skin that nobody asked for within this time ends (a sweep every 10 s
// finds it), with its window and picture, and frees its slot.
inline constexpr uint32_t remote_skin_idle_ms = 50000;
// The largest remote skin: its picture is stored and answered as an
// uncompressed PNG of 4 bytes a pixel, so this bounds each at 4 MiB.
inline constexpr uint64_t max_remote_skin_pixels = uint64_t(1) << 20;

// A "/skins/" request: keydown or keyup of a display key ("ok"), else the
// skin's picture as "image/png". False (not answered) for a file that does
// not exist or does not end in ".ini"; a key that would reach outside the
// install folder is answered 404.
bool remote_skin_request(cl::mini_http_server::req_params& params);
// Releases every remote skin and stored picture (the server's stop).
void remote_skins_clear();
std::size_t remote_skin_count();

// For tests: the window of a key ("skins\\x.ini", any case), null when
// none; and the pictures painted since the library loaded.
std::shared_ptr<skin::skin_window> remote_skin_window(const std::u16string& key);
std::size_t remote_skin_pictures_made();

}  // namespace web
