// hosted_network.h: the machine as a wireless access point ("Virtual
// Wi-Fi") through the WLAN API's hosted network, bound at run time so that
// the library loads where "wlanapi.dll" is missing.
#pragma once

#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "common/dll/dll_cache.h"

namespace cl {

class wireless_hosted_network {
public:
    wireless_hosted_network();
    ~wireless_hosted_network();
    wireless_hosted_network(const wireless_hosted_network&) = delete;
    wireless_hosted_network& operator=(const wireless_hosted_network&) = delete;

    // Starts the hosted network with the SSID and pass phrase; on failure
    // last_error says why.
    bool start(const std::string& ssid, const std::string& key);
    // Force-stops it and lets the client handle go.
    bool stop();
    // 0 unavailable, 1 idle, 2 active; 0 also when nothing can be asked.
    int state();

    static std::string hosted_network_reason_text(int reason);

    // In this order; the class calls the first nine and the eleventh, the
    // others are bound for its users.
    dll_func open_handle, close_handle, init_settings, query_status, free_memory, query_property, set_property,
        force_start, force_stop, start_using, set_secondary_key, register_notification, enum_interfaces;
    bool bound = false;
    void* client = invalid_client;
    std::string last_error;

    static inline void* const invalid_client = reinterpret_cast<void*>(intptr_t(-1));

private:
    bool open_client();   // step 4 of start, with its texts
    void close_client();
    bool fail(std::string text);
};

}  // namespace cl
#endif
