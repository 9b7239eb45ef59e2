// notifications.cpp: the branding's title and address suffix and the data
// folder's picture put into toasts; the start-up's icon order.
#include "demon/main/notifications.h"

#include "demon/main/branding.h"
#include "demon/main/tray_state.h"
#include "demon/notify/notify.h"

namespace demon {

void display_balloon(std::u16string_view message, std::u16string_view address)
{
    const branding_values& b = branding();
    display_toast(b.full_title, message, {}, std::u16string(address) + b.url_param_suffix, tray().data_dir);
}

gui::hicon load_program_icon(std::u16string_view file, const char16_t* resource, bool small)
{
    if (gui::hicon icon = load_icon(file, true, small, false)) return icon;
    return load_icon(resource, false, small, true);
}

}  // namespace demon
