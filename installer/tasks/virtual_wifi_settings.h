// virtual_wifi_settings.h: the virtual Wi-Fi's stored settings (name,
// password encrypted by the local web server, autostart) in the product's
// registry key, the web server's encryption call, the WLAN tests made
// before a wizard is chosen, and the usage counter in global.ini.
#pragma once

#include <string>

namespace cl {
class wireless_hosted_network;
}

namespace setup {

inline constexpr char16_t virtual_wifi_key[] = u"Software\\Tumo\\Korvalune";

// The outputs keep their contents when the key or a value is missing; the
// obsolete clear-text password value is deleted. password_decrypted (when
// given) tells whether a stored password came back from the server: false
// when one is stored and the server gave no answer (password then empty).
void read_virtual_wifi_settings(std::string& ssid, std::string& password, bool& autostart,
                                bool* password_decrypted = nullptr);
// Writes the three values. A password that the server could not encrypt is
// not written (the stored one stays, with a trace line), and with
// write_password false the stored password is left as it is.
void write_virtual_wifi_settings(const std::string& ssid, const std::string& password, bool autostart,
                                 bool write_password = true);
// The local web server's answer to its util call f=encrypt or f=decrypt, or
// empty text on any failure (no answer, a status other than 200).
std::string web_util_crypt(const std::string& data, bool encrypt);
// The call's URL: the server's port from global.ini ("server_port" of
// [All], 1487 when missing, its low 16 bits) and the encoded data.
std::u16string web_util_url(const std::string& data, bool encrypt);

// True when a WLAN interface is there and ready.
bool wlan_interface_present(cl::wireless_hosted_network& hosted_network);
// True when the hosted network is active.
bool hosted_network_running();
// Adds one to [statistics] virtual_wifi_use of the product's global.ini.
void count_virtual_wifi_use();

}  // namespace setup
