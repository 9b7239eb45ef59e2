// notify.h: the tray program's toast notifications: the Start-menu
// shortcut carrying its application id and activator class, the per-user
// registration of that activator and its class object, the toast document
// and its events, the activator that opens web addresses, and the
// program's icons.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/com/com.h"
#include "platform/gui/window_types.h"

namespace demon {

inline constexpr com::guid toast_activator_clsid = {
    0xFD848478, 0x65F5, 0x4F01, {0xAC, 0xD9, 0x69, 0x19, 0x5E, 0xC3, 0x63, 0x1F}};
inline constexpr std::u16string_view toast_app_id = u"tumo.Korvalune.status.window";
inline constexpr std::u16string_view start_menu_link = u"\\Microsoft\\Windows\\Start Menu\\Programs\\Korvalune.lnk";

// The shortcut, the LocalServer32 value "\"<program>\" -ToastActivated"
// under HKCU's class key, and the activator's class object for this
// process. The status of the class object's registration.
com::hresult register_activator();
// Deletes and recreates the shortcut below %APPDATA%: e_invalidarg
// without APPDATA or when the path does not fit, s_false when the old one
// cannot be deleted (it stays as it is).
com::hresult install_start_menu_shortcut();
// A link to the running program with the application id and the activator
// class as properties, saved at the path.
com::hresult create_shortcut_with_aumid(std::u16string_view link_path);

// The toast's document: title, text and image address escaped as XML, the
// launch address with every '&' as "&amp;". The image is the file URL of
// korvalune.png in the data directory (ending in '\').
std::u16string toast_document_text(std::u16string_view title, std::u16string_view text, std::u16string_view launch,
                                   std::u16string_view data_dir);
// Shows one toast for the program's application id; a click runs the
// callback (when set). A failing step is traced "display_toast error %x"
// and nothing is shown.
void display_toast(std::u16string_view title, std::u16string_view text, std::function<void()> callback,
                   std::u16string_view launch, std::u16string_view data_dir);

// LoadImageW of an icon from a file (or the program's resources), at the
// small system size or the default one. With retry, a failure is traced
// "load_icon(<name>) error <n>" and tried again after 2000 ms, three times
// in all; null when none loaded.
gui::hicon load_icon(std::u16string_view name, bool from_file, bool small, bool retry);
// The wait between attempts (tests shorten it).
extern uint32_t load_icon_retry_ms;

}  // namespace demon
