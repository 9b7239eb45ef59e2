// net_sharing.h: connection sharing as its COM server offers it: the sharing
// manager, the collection and enumerator of every network connection, the
// connections' properties (freed by NcFreeNetconProperties of the
// in-process "netshell.dll") and their sharing configuration. The
// connections are the machine root's network adapters and, while it runs,
// the hosted network's connection; the sharing state lives in the root
// (ROOT/sharing/state). Nothing of the host is shared.
#pragma once

#include <cstdint>
#include <string>

#include "platform/com/com.h"
#include "platform/com/variant.h"

namespace com {

// NETCON_STATUS, NETCON_MEDIATYPE and the characteristic flags used here.
inline constexpr int32_t ncs_disconnected = 0, ncs_connected = 2;
inline constexpr int32_t ncm_lan = 3;
inline constexpr uint32_t nccf_all_users = 0x1, nccf_hosted_network = 0x10000;
// SHARINGCONNECTIONTYPE.
inline constexpr int32_t icssharingtype_public = 0, icssharingtype_private = 1;

struct netcon_properties {
    guid guid_id;
    char16_t* pszw_name;
    char16_t* pszw_device_name;
    int32_t status;
    int32_t media_type;
    uint32_t character;
    guid clsid_this_object;
    guid clsid_ui_object;
};

// INetConnection: only GetProperties answers; the rest is not offered.
struct inet_connection : iunknown {
    virtual hresult connect() = 0;
    virtual hresult disconnect() = 0;
    virtual hresult delete_connection() = 0;
    virtual hresult duplicate(const char16_t* name, inet_connection** out) = 0;
    virtual hresult get_properties(netcon_properties** out) = 0;
    virtual hresult get_ui_object_class_id(guid* out) = 0;
    virtual hresult rename(const char16_t* name) = 0;

protected:
    ~inet_connection() = default;
};

// IEnumNetSharingEveryConnection: items are variants holding the
// connection's IUnknown.
struct ienum_net_sharing_every_connection : iunknown {
    virtual hresult next(uint32_t count, variant* items, uint32_t* fetched) = 0;
    virtual hresult skip(uint32_t count) = 0;
    virtual hresult reset() = 0;
    virtual hresult clone(ienum_net_sharing_every_connection** out) = 0;

protected:
    ~ienum_net_sharing_every_connection() = default;
};

// INetSharingEveryConnectionCollection.
struct inet_sharing_every_connection_collection : iunknown {
    virtual hresult get_new_enum(iunknown** out) = 0;
    virtual hresult get_count(int32_t* out) = 0;

protected:
    ~inet_sharing_every_connection_collection() = default;
};

// INetSharingConfiguration: the sharing part (no firewall or port mappings).
struct inet_sharing_configuration : iunknown {
    virtual hresult get_sharing_enabled(int16_t* out) = 0;   // VARIANT_BOOL
    virtual hresult get_sharing_connection_type(int32_t* out) = 0;
    virtual hresult disable_sharing() = 0;
    virtual hresult enable_sharing(int32_t type) = 0;

protected:
    ~inet_sharing_configuration() = default;
};

// INetSharingManager.
struct inet_sharing_manager : iunknown {
    virtual hresult get_sharing_installed(int16_t* out) = 0;
    virtual hresult get_enum_every_connection(inet_sharing_every_connection_collection** out) = 0;
    virtual hresult get_inet_sharing_configuration_for_inet_connection(inet_connection* connection,
                                                                       inet_sharing_configuration** out) = 0;

protected:
    ~inet_sharing_manager() = default;
};

extern const guid clsid_net_sharing_manager;
extern const guid iid_inet_sharing_manager;
extern const guid iid_ienum_net_sharing_every_connection;
extern const guid iid_inet_connection;
// The hosted network's connection while the hosted network is started.
extern const guid hosted_network_connection_guid;

// The calls that tests can make fail; connection is the zero GUID for calls
// that concern no single connection.
enum class sharing_call {
    create, get_enum_every_connection, get_count, get_new_enum, query_enumerator, next, reset,
    get_properties, get_configuration, get_sharing_enabled, get_connection_type, disable_sharing, enable_sharing
};

// Asked before each call; a failing HRESULT is the call's answer. Defaults:
// sharing is installed and nothing fails.
struct sharing_faults {
    virtual ~sharing_faults() = default;
    virtual hresult on_call(sharing_call, const guid& /*connection*/) { return s_ok; }
    virtual bool sharing_installed() { return true; }
    // True: EnableSharing of this connection touches memory that is not
    // mapped (a processor exception at that point).
    virtual bool fault_in_enable(const guid& /*connection*/, int32_t /*type*/) { return false; }
};
// Not owned; null for none.
void set_sharing_faults(sharing_faults* faults);

// The root's sharing state of one connection: -1 not shared, else the type.
int32_t sharing_state(const guid& connection);
void set_sharing_state(const guid& connection, int32_t type);

// The connection's NETCON values are read from DWORD values of its
// "Connection" key beside "Name" (Control\Network\{class}\{guid}\Connection):
// "Status" (default 2 connected), "MediaType" (default 3 LAN)
// and "Characteristics" (default 1 all users).

}  // namespace com
