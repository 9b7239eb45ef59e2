// ics.h: setup's wrapper of connection sharing (the NetSharingManager): the
// connection list with each connection's sharing, the four passes that set
// the wanted sharing, the list's text for the log, and the choice of the
// connection to share by default.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/com/net_sharing.h"

namespace setup {

inline constexpr uint32_t sharing_disabled = 0, sharing_private = 1, sharing_public = 2;

struct ics_connection {
    com::guid guid;
    std::u16string name;
    std::u16string device_name;
    uint32_t status = 0;            // NETCON_STATUS
    uint32_t media_type = 0;        // NETCON_MEDIATYPE
    uint32_t characteristics = 0;   // NETCON_CHARACTERISTIC_FLAGS
    com::guid class_id;
    com::guid ui_class_id;
    uint32_t sharing = 0;           // 0 disabled, 1 private, 2 public
    uint32_t wanted_sharing = 0;
};

// Owns one reference on the sharing manager and the thread's COM
// initialisation; the reference is empty when creation failed.
class ICS {
public:
    ICS();
    ~ICS();
    ICS(const ICS&) = delete;
    ICS& operator=(const ICS&) = delete;

    // Refills the list with every connection and its sharing.
    bool gc(std::vector<ics_connection>& list);
    // Establishes wanted_sharing of the listed connections: disable all,
    // wait 5 s, enable private, then public. crashed becomes 1 when enabling
    // raised a processor exception.
    bool ss(std::vector<ics_connection>& list, int& crashed);

    com::inet_sharing_manager* manager = nullptr;
};

bool ics_sharing_installed(ICS& ics);
std::u16string ics_connections_text(const std::vector<ics_connection>& list, bool with_class_ids);

// EnableSharing under a guard that turns a processor exception into its
// code and address: true when one was caught (result is then unset).
bool guarded_enable_sharing(com::inet_sharing_configuration* config, int32_t type, com::hresult& result,
                            uint32_t& exception_code, uintptr_t& exception_address);

// The connection proposed for sharing: the best-ranked one, ties keeping
// the first; the zero GUID for an empty list.
com::guid choose_public_connection(const std::vector<ics_connection>& list);
// True when the default phone book lists at least one dial-up entry.
bool has_dialup_entries();

}  // namespace setup
