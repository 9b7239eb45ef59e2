// vwifi.h: the virtual Wi-Fi settings in the product's registry key and the
// autostart that brings the hosted network up after a service start or a
// resume from standby.
#pragma once

#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

// The product key and its values, written by the installer.
inline constexpr char16_t vwifi_key[] = u"Software\\Tumo\\Korvalune";
inline constexpr char16_t vwifi_autostart_value[] = u"Virtual Wi-Fi Autostart";
inline constexpr char16_t vwifi_ssid_value[] = u"Virtual Wi-Fi SSID";
inline constexpr char16_t vwifi_password_value[] = u"Virtual Wi-Fi Password (Svc)";
// The entropy the pass phrase is protected with. Stored settings rely on it;
// the protection itself comes from the machine's data-protection key.
inline constexpr char vwifi_entropy[] = "Rq7Tk2Wn9Hb5";

bool vwifi_autostart_enabled();
// Leaves the outs as they were when the key does not open (and the pass
// phrase when its value cannot be read).
void vwifi_read_settings(std::string& ssid, std::string& key);
// True when the hosted network is active at the end or already was.
bool vwifi_autostart(bool wake_up);
// The service start's thread body.
void vwifi_autostart_thread();

}  // namespace cl
#endif
