// vwifi.cpp: reading the virtual Wi-Fi settings and the autostart's waits
// and starts, each step traced to the ordinary trace list.
#include "common/wlan/vwifi.h"

#if !KORVALUNE_KERNEL
#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/security/protected_hex.h"
#include "common/text/convert.h"
#include "common/wlan/hosted_network.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/time.h"
#include "platform/win32/sync/wait.h"

namespace cl {
namespace {

// Reads the Wi-Fi settings from the registry and brings the hosted network up with polled waits.
// vwifi_autostart owns the network object for the whole run and passes it to autostart_steps,
// which waits until the network is available, after a wake-up also until a running one drops, and
// then reads the settings and starts it. If it does not become active in time, it is started once
// more. The waits ask state() about once a second and measure their time with since().
constexpr uint32_t availability_wait_ms = 60000;
constexpr uint32_t drop_wait_ms = 60000;
constexpr uint32_t activity_wait_ms = 10000;
constexpr uint32_t poll_ms = 1000;

void trace(const std::string& text)
{
    trace_write(&msg_tracer, text);
}

// Stays right when the tick count wraps: from 0xFFFFFF00 to 0x100 gives 0x200, or 512 ms.
uint32_t since(uint32_t start)
{
    return win::get_tick_count() - start;   // modulo 2^32
}

bool autostart_steps(wireless_hosted_network& net, bool wake_up)
{
    trace_format(&msg_tracer, "Starting Virtual Wi-Fi%?.\n", wake_up ? " (wake-up call)" : "");
    uint32_t start = win::get_tick_count();
    for (;;) {
        if (net.state() != 0) break;
        win::sleep(poll_ms);
        if (since(start) >= availability_wait_ms) {
            trace("Virtual Wi-Fi not available.\n");
            // Goes on instead of returning, so that the start below fails with its own reason in
            // last_error.
            break;
        }
    }
    if (net.state() == 2) {
        trace("Virtual Wi-Fi already active.\n");
        // After a wake-up an active state is not taken as final: it is watched for a minute in
        // case the network drops.
        if (!wake_up) return true;
        start = win::get_tick_count();
        for (;;) {
            win::sleep(poll_ms);
            if (net.state() != 2) {
                trace("Virtual Wi-Fi has been detected as inactive.\n");
                break;
            }
            if (since(start) >= drop_wait_ms) {
                trace("Virtual Wi-Fi: stopped waiting to become inactive.\n");
                return true;
            }
        }
    }
    std::string ssid, key;
    // Read after the waits, so settings changed meanwhile are the ones used.
    vwifi_read_settings(ssid, key);
    if (!net.start(ssid, key)) {
        trace("Starting Virtual Wi-Fi failed: " + net.last_error + "\n");
        return false;
    }
    trace("Virtual Wi-Fi started.\n");
    if (net.state() == 2) return true;
    trace("Virtual Wi-Fi not active. Waiting...\n");
    start = win::get_tick_count();
    // Sleeps before asking, since the state was checked just above; with sleeps of exactly a
    // second that makes ten polls.
    do {
        win::sleep(poll_ms);
        if (net.state() == 2) {
            trace("Virtual Wi-Fi active.\n");
            return true;
        }
    } while (since(start) < activity_wait_ms);
    if (!net.start(ssid, key)) {
        trace("Starting Virtual Wi-Fi again failed: " + net.last_error + "\n");
        return false;
    }
    trace("Virtual Wi-Fi started again.\n");
    if (net.state() != 2) {
        trace("Virtual Wi-Fi still not active.\n");
        return false;
    }
    return true;
}

}  // namespace

bool vwifi_autostart_enabled()
{
    winreg_key key;
    if (!winreg_open(key, vwifi_key, win::hkey_local_machine, win::key_read)) return false;
    uint32_t value = 0;
    // A value of another type or size gives false here and counts as switched off.
    const bool ok = winreg_query_value(key, vwifi_autostart_value, &value, 4, win::reg_dword);
    winreg_close(key);
    return ok && value != 0;
}

void vwifi_read_settings(std::string& ssid, std::string& key)
{
    winreg_key reg;
    if (!winreg_open(reg, vwifi_key, win::hkey_local_machine, win::key_read)) return;
    std::u16string text;
    // A missing SSID empties the string, whereas a missing pass phrase below leaves the caller's.
    ssid = winreg_query_string(reg, vwifi_ssid_value, text) ? to_multibyte(text) : std::string();
    std::string hex;
    if (winreg_query_narrow_string(reg, vwifi_password_value, hex)) key = dpapi_unprotect_hex(hex, vwifi_entropy);
    winreg_close(reg);
}

bool vwifi_autostart(bool wake_up)
{
    wireless_hosted_network net;
    const bool active = autostart_steps(net, wake_up);
    // The object lets its client handle and bindings go; a started network
    // keeps running in the WLAN service.
    return active;
}

void vwifi_autostart_thread()
{
    vwifi_autostart(false);
}

}  // namespace cl
#endif
