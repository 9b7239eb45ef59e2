// virtual_wifi_settings.cpp: the registry values of the virtual Wi-Fi, the
// password's round trip through the local web server, the WLAN queries and
// the usage counter.
#include "installer/tasks/virtual_wifi_settings.h"

#include <cstdint>

#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/http_client/http_request.h"
#include "common/ini/ini_file.h"
#include "common/registry/winreg_key.h"
#include "common/text/convert.h"
#include "common/trace/tracer.h"
#include "common/wlan/hosted_network.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/setup_registry.h"
#include "installer/tasks/status_report.h"
#include "platform/wlan/wlan_client.h"
#include "platform/wlan/wlanapi.h"

namespace setup {

namespace {

// Moves the virtual Wi-Fi's name, password and autostart flag between the registry and the
// callers. Callers handle the password in clear, while the registry holds what the local web
// server made of it: reading and writing both go through web_util_crypt, which requests the URL
// built by web_util_url. That server must therefore answer before a password can be read or
// replaced. The WLAN tests and the usage counter stand apart from this path.
constexpr char16_t ssid_value[] = u"Virtual Wi-Fi SSID";
constexpr char16_t password_value[] = u"Virtual Wi-Fi Password (Svc)";
constexpr char16_t autostart_value[] = u"Virtual Wi-Fi Autostart";
constexpr char16_t obsolete_password_value[] = u"Virtual Wi-Fi Password";
// The entropy that the server's encrypt and decrypt expect of setup.
constexpr char util_entropy[] = "Rq7Tk2Wn9Hb5";
constexpr uint32_t default_server_port = 1487;

}  // namespace

std::u16string web_util_url(const std::string& data, bool encrypt)
{
    cl::ini_file ini;
    ini.file_name = cl::program_data_dir(u"Korvalune") + u"global.ini";
    // The number is cut to 16 bits and not rejected when out of range: 70000 becomes 4464, and -1
    // becomes 65535.
    const uint16_t port = uint16_t(uint32_t(ini.get_int(u"All", u"server_port", int32_t(default_server_port))));
    // The data is encoded because a character such as & or % would otherwise end or alter the d
    // parameter. The entropy is appended as it stands, so it must hold no character that needs
    // encoding.
    const std::string path =
        cl::format("/korvalune/util?f=%?&d=%?&ent=", encrypt ? "encrypt" : "decrypt", url_encode(data)) + util_entropy;
    // The loopback address itself: no name to resolve, and the server
    // listens on it.
    return cl::format(u"http://127.0.0.1:%?", port) + cl::to_wide(path);
}

std::string web_util_crypt(const std::string& data, bool encrypt)
{
    cl::http_request request;
    // Failure is reported as empty text, so an empty answer with status 200 looks the same to the
    // callers.
    if (request.execute(web_util_url(data, encrypt)) != 200) return {};
    return request.response;
}

void read_virtual_wifi_settings(std::string& ssid, std::string& password, bool& autostart, bool* password_decrypted)
{
    // Set before the first return, so a key that cannot be opened does not count as a failed
    // decryption.
    if (password_decrypted) *password_decrypted = true;
    cl::winreg_key key;
    // Full access, because the obsolete value is deleted through this same handle.
    if (!cl::winreg_open(key, virtual_wifi_key, nullptr, win::key_all_access)) return;
    cl::winreg_delete_value(key, obsolete_password_value);
    if (std::string text; cl::winreg_query_narrow_string(key, ssid_value, text)) ssid = text;
    std::string stored;
    if (cl::winreg_query_narrow_string(key, password_value, stored)) {
        password = web_util_crypt(stored, false);
        // A stored text with an empty answer gives false; a stored empty text gives true. After
        // false, a caller can pass write_password as false to write_virtual_wifi_settings and so
        // keep the stored text.
        if (password_decrypted) *password_decrypted = !password.empty() || stored.empty();
    }
    uint32_t value = 0;
    if (cl::winreg_query_value(key, autostart_value, &value, sizeof value, win::reg_dword)) autostart = value != 0;
    cl::winreg_close(key);
}

void write_virtual_wifi_settings(const std::string& ssid, const std::string& password, bool autostart,
                                 bool write_password)
{
    cl::winreg_key key;
    if (!cl::winreg_open(key, virtual_wifi_key, nullptr, win::key_write)) return;
    reg_set_value(key, ssid_value, ssid);
    if (write_password) {
        // An empty answer is no encrypted password: the stored one stays
        // rather than being replaced by nothing.
        const std::string encrypted = web_util_crypt(password, true);
        if (!encrypted.empty())
            reg_set_value(key, password_value, encrypted);
        else
            cl::trace_format(&cl::msg_tracer,
                             "Virtual Wi-Fi: the password could not be encrypted; the stored password is kept.\n");
    }
    const uint32_t value = autostart ? 1 : 0;
    cl::winreg_set_value(key, autostart_value, &value, sizeof value, win::reg_dword);
    cl::winreg_close(key);
}

bool wlan_interface_present(cl::wireless_hosted_network& hosted_network)
{
    if (!hosted_network.bound) return false;
    // A handle that the object already holds is borrowed; otherwise one is opened for this call.
    // Closing a borrowed one at the end would leave hosted_network with a dead handle, hence the
    // flag.
    void* handle = hosted_network.client;
    const bool own = handle == cl::wireless_hosted_network::invalid_client;
    if (own) {
        uint32_t negotiated = 0;
        if (hosted_network.open_handle.as<wlan::wlan_open_handle_fn>()(2, nullptr, &negotiated, &handle) != 0)
            return false;
    }
    void* list = nullptr;
    bool present = false;
    if (hosted_network.enum_interfaces.as<wlan::wlan_enum_interfaces_fn>()(handle, nullptr, &list) == 0 && list) {
        const auto* interfaces = static_cast<const wlan::interface_info_list*>(list);
        // State 0 means not ready, so an adapter that is listed in that state does not count as
        // present.
        for (uint32_t i = 0; i < interfaces->number_of_items; ++i)
            if (interfaces->info[i].state != 0) present = true;
        hosted_network.free_memory.as<wlan::wlan_free_memory_fn>()(list);
    }
    if (own) hosted_network.close_handle.as<wlan::wlan_close_handle_fn>()(handle, nullptr);
    return present;
}

bool hosted_network_running()
{
    cl::wireless_hosted_network hosted_network;
    return hosted_network.state() == wlan::state_active;
}

void count_virtual_wifi_use()
{
    cl::ini_file ini;
    ini.file_name = cl::program_data_dir(settings().registry_product) + u"global.ini";
    // A missing counter reads as 0 and is stored as 1. The sum is unsigned, so the largest value
    // wraps to 0.
    const uint32_t used = ini.get_scanned(u"statistics", u"virtual_wifi_use", "%u", 0);
    ini.set_formatted_int(u"statistics", u"virtual_wifi_use", int32_t(used + 1), false);
}

}  // namespace setup
