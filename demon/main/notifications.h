// notifications.h: the tray program's own use of toasts and icons: the
// notification with its title and address suffix from the branding, and
// the start-up's icons from files, else from resources.
#pragma once

#include <string_view>

#include "platform/gui/window_types.h"

namespace demon {

// A toast titled full_title whose click opens the address followed by the
// branding's url_param_suffix.
void display_balloon(std::u16string_view message, std::u16string_view address);
// The icon from the file, else the program's resource (with retries).
gui::hicon load_program_icon(std::u16string_view file, const char16_t* resource, bool small);

}  // namespace demon
