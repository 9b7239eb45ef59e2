// hosted_network.cpp: starting, stopping and asking the hosted network, and
// the failure texts of each step.
#include "common/wlan/hosted_network.h"

#if !KORVALUNE_KERNEL
#include <cstddef>
#include <cstring>
#include <iterator>

#include "common/format/format.h"
#include "platform/wlan/simulated_adapter.h"
#include "platform/wlan/wlanapi.h"

namespace cl {
namespace {

// Binds the hosted network functions of wlanapi.dll at run time and drives them to start, stop and
// query the network. The constructor's result, bound, gates start, stop and state, so no function
// pointer is called after a failed binding. start and stop share one client handle, opened on
// demand; a successful stop closes it, and the destructor closes whatever is left. Both report
// failure by returning false with a text in last_error, and clear that text on success. state
// works on the open client or on a temporary one, and leaves last_error alone.
constexpr char16_t library[] = u"wlanapi.dll";
// The WLAN API's client version for Windows Vista and later; the version agreed on comes back
// separately when the handle is opened.
constexpr uint32_t client_version = 2;
// Counted in bytes, as 802.11 does, so a name with multi-byte characters reaches the limit with
// fewer than 32 characters.
constexpr uint32_t max_ssid = 32;

// Indexed directly by the reason number, so the order is fixed and a new text may only go at the
// end. Reason 5, for example, gives the elevation text.
const char* const reason_texts[] = {
    "The operation was successful.",
    "Unknown error.",
    "Bad parameters.",
    "Service is shutting down.",
    "Service is out of resources.",
    "This operation requires elevation.",
    "An attempt was made to write read-only data.",
    "Data persistence failed.",
    "A cryptographic error occurred.",
    "User impersonation failed.",
    "An incorrect function call sequence was made.",
    "A wireless interface has become available.",
    "A wireless interface has become unavailable.",
    "The wireless miniport driver stopped the Hosted Network.",
    "The wireless miniport driver status changed.",
    "An incompatible connection started.",
    "An incompatible connection stopped.",
    "A state change occurred that was caused by explicit user action.",
    "A state change occurred that was caused by client abort.",
    "The driver for the wireless Hosted Network failed to start.",
    "A peer connected to the wireless Hosted Network.",
    "A peer disconnected from the wireless Hosted Network.",
    "A peer timed out.",
    "The operation was denied by group policy.",
    "The Wireless LAN service is not running.",
    "The wireless adapter used by the wireless Hosted Network changed.",
    "The properties of the wireless Hosted Network changed.",
    "A virtual station is active and blocking operation.",
    "An identical service is available on a virtual station.",
};

const char not_started[] = "The service has not been started.";
const char wrong_state[] = "The resource is not in the correct state to perform the requested operation.";

// The text of a failed property query (steps 8 and 11 of start).
std::string query_property_text(uint32_t error, bool settings)
{
    // Only the errors with a text of their own are named here; the rest fall through to the
    // numeric text at the end. The settings flag matters for one case alone: a bad configuration
    // is worded as such for the connection settings query, and as a plain error number for the
    // enable query.
    switch (error) {
    case wlan::error_outofmemory:
        return "Error querying network property: Not enough storage is available to complete this operation.";
    case wlan::error_service_not_active:
        return std::string("Error querying network property: ") + not_started;
    case wlan::error_invalid_state:
        return std::string("Error querying network property: ") + wrong_state;
    case wlan::error_bad_configuration:
        if (settings)
            return "Error querying network property: The configuration data for the wireless Hosted Network is "
                   "unconfigured.";
        break;
    default:
        break;
    }
    return format("Error %? querying network property.", error);
}

}  // namespace

wireless_hosted_network::wireless_hosted_network()
{
    wlan::offer_simulated_adapter();   // a root given an adapter has the library
    // Paired by index with the names below: an entry added, removed or moved in one list needs the
    // same change in the other, or a function would be called through the wrong signature.
    dll_func* const records[] = {&open_handle,  &close_handle,      &init_settings,        &query_status,
                                 &free_memory,  &query_property,    &set_property,         &force_start,
                                 &force_stop,   &start_using,       &set_secondary_key,    &register_notification,
                                 &enum_interfaces};
    const char* const names[] = {"WlanOpenHandle",
                                 "WlanCloseHandle",
                                 "WlanHostedNetworkInitSettings",
                                 "WlanHostedNetworkQueryStatus",
                                 "WlanFreeMemory",
                                 "WlanHostedNetworkQueryProperty",
                                 "WlanHostedNetworkSetProperty",
                                 "WlanHostedNetworkForceStart",
                                 "WlanHostedNetworkForceStop",
                                 "WlanHostedNetworkStartUsing",
                                 "WlanHostedNetworkSetSecondaryKey",
                                 "WlanRegisterNotification",
                                 "WlanEnumInterfaces"};
    bound = true;
    // Stops at the first function that cannot be bound and leaves bound false. If index 5 fails,
    // indexes 6 to 12 are not tried, and the whole object counts as unusable even though the first
    // five are bound.
    for (size_t i = 0; i < std::size(records) && bound; ++i) bound = records[i]->bind(library, names[i]);
}

wireless_hosted_network::~wireless_hosted_network()
{
    // Must run in the destructor's body, while the close_handle member still exists; members are
    // destroyed only after the body ends.
    close_client();
    // The dll_func members give their library references back as they go.
}

std::string wireless_hosted_network::hosted_network_reason_text(int reason)
{
    // The sign is tested before the cast, since a negative number would turn into a huge size_t.
    // The table holds 29 texts, so 28 is the last reason with words and 29 is reported by its
    // number.
    if (reason >= 0 && size_t(reason) < std::size(reason_texts)) return reason_texts[reason];
    return format("Wireless Hosted Network Fail Reason Code: %?.", int32_t(reason));
}

// Returns false in every case, so that a caller can record the text and leave in a single return
// statement.
bool wireless_hosted_network::fail(std::string text)
{
    last_error = std::move(text);
    return false;
}

void wireless_hosted_network::close_client()
{
    // Makes a repeated call harmless, which start relies on: it calls this after stop, whether or
    // not stop has already closed the handle.
    if (client == invalid_client) return;
    if (close_handle) close_handle.as<wlan::wlan_close_handle_fn>()(client, nullptr);
    client = invalid_client;
}

bool wireless_hosted_network::open_client()
{
    // The API requires a place for the negotiated version, but the value is not used afterwards.
    uint32_t negotiated = 0;
    void* handle = nullptr;
    const uint32_t error = open_handle.as<wlan::wlan_open_handle_fn>()(client_version, nullptr, &negotiated, &handle);
    if (error == wlan::error_success) {
        client = handle;
        return true;
    }
    client = invalid_client;
    if (error == wlan::error_not_enough_memory) return fail("Failed to allocate memory to create the client context.");
    if (error == wlan::error_remote_session_limit_exceeded)
        return fail("Too many handles have been issued by the server.");
    return fail(format("Error %? creating client context.", error));
}

bool wireless_hosted_network::start(const std::string& ssid, const std::string& key)
{
    if (!bound) return fail("Could not load functions from WLANAPI.DLL.");
    // A client still open means an earlier start, or a stop that failed. It is ended first so that
    // open_client does not overwrite a live handle and leak it. This comes before the SSID check,
    // so a call with an overlong SSID still stops a running network.
    if (client != invalid_client) {
        stop();
        close_client();   // the stop failed and kept it
    }
    if (ssid.size() > max_ssid) return fail("SSID too long.");
    // From here on a failure leaves the client open; the next start or stop, or the destructor,
    // deals with it.
    if (!open_client()) return false;

    // One variable serves all the steps below; each call that takes it may overwrite it, so it is
    // turned into text right after the call that failed.
    wlan::reason reason = wlan::reason_success;
    uint32_t error = init_settings.as<wlan::wlan_hosted_network_init_settings_fn>()(client, &reason, nullptr);
    if (error) return fail(format("Error %? initializing network settings: %?", error, hosted_network_reason_text(reason)));

    wlan::hosted_network_status* status = nullptr;
    error = query_status.as<wlan::wlan_hosted_network_query_status_fn>()(client, &status, nullptr);
    // The status record is the system's; it goes back on every path below.
    struct status_release {
        dll_func& free_memory;
        wlan::hosted_network_status*& status;
        ~status_release()
        {
            // Holds a reference to the pointer rather than a copy, and runs at each return of
            // start, so the error checks below need no release of their own.
            if (status) free_memory.as<wlan::wlan_free_memory_fn>()(status);
        }
    } release_status{free_memory, status};
    // Turns a success without a record into an error, so that status is not null once its state is
    // read below.
    if (!error && !status) error = wlan::error_invalid_parameter;
    if (error == wlan::error_service_not_active)
        return fail(std::string("Error querying network status: ") + not_started);
    if (error == wlan::error_invalid_state) return fail(std::string("Error querying network status: ") + wrong_state);
    if (error) return fail(format("Error %? querying network status.", error));
    if (status->state == wlan::state_unavailable) return fail("Network is unavailable.");

    uint32_t size = 0;
    void* data = nullptr;
    wlan::value_type type = wlan::value_type_invalid;
    auto query = query_property.as<wlan::wlan_hosted_network_query_property_fn>();
    auto set = set_property.as<wlan::wlan_hosted_network_set_property_fn>();
    auto release = free_memory.as<wlan::wlan_free_memory_fn>();
    error = query(client, wlan::opcode_enable, &size, &data, &type, nullptr);
    if (error) return fail(query_property_text(error, false));
    uint32_t enabled = 0;
    if (data) {
        // A missing or short value leaves enabled at 0, which leads to an attempt to enable the
        // network rather than to a failure.
        if (size >= 4) std::memcpy(&enabled, data, 4);
        release(data);
    }
    if (!enabled) {
        uint32_t on = 1;
        error = set(client, wlan::opcode_enable, 4, &on, &reason, nullptr);
        if (error == wlan::error_access_denied)
            return fail("Error enabling the network: The caller does not have sufficient permissions or the wireless "
                        "Hosted Network is disabled by group policy on a domain.");
        if (error) return fail(format("Error %? enabling the network: %?", error, hosted_network_reason_text(reason)));
    }

    // The result is ignored on purpose of the flow: a refused stop does not end start, and the
    // steps that follow report their own errors.
    force_stop.as<wlan::wlan_hosted_network_force_stop_fn>()(client, &reason, nullptr);

    // Cleared because data still holds the pointer released after the first query; if this query
    // left it untouched, the old block would be read and released again.
    data = nullptr;
    size = 0;
    error = query(client, wlan::opcode_connection_settings, &size, &data, &type, nullptr);
    if (error) return fail(query_property_text(error, true));
    wlan::connection_settings settings{};
    // Stays in force when the query returns no data or a record that is too short; otherwise the
    // system's own peer limit replaces it.
    settings.max_number_of_peers = 100;
    if (data) {
        // Only the peer limit is taken over from the stored settings, since the SSID is replaced
        // as a whole below.
        if (size >= sizeof settings)
            std::memcpy(&settings.max_number_of_peers,
                        static_cast<const uint8_t*>(data) + offsetof(wlan::connection_settings, max_number_of_peers), 4);
        release(data);
    }
    settings.ssid.length = uint32_t(ssid.size());
    // The SSID carries a length and no terminator. The field is zeroed first so that a 4-byte name
    // leaves no stray bytes behind it; the max_ssid check above bounds the copy.
    std::memset(settings.ssid.ssid, 0, sizeof settings.ssid.ssid);
    std::memcpy(settings.ssid.ssid, ssid.data(), ssid.size());
    error = set(client, wlan::opcode_connection_settings, sizeof settings, &settings, &reason, nullptr);
    if (error == wlan::error_access_denied)
        return fail("Error setting SSID and maximum number of peers: The caller does not have sufficient permissions.");
    if (error)
        return fail(format("Error %? setting SSID and maximum number of peers: %?", error,
                           hosted_network_reason_text(reason)));

    // The pass phrase goes on as it is, its NUL counted; the WLAN service
    // judges its length and characters.
    std::string phrase = key;
    phrase.push_back('\0');
    // An 8-character pass phrase is sent with length 9. The first true marks the data as a pass
    // phrase rather than a raw key, the second makes it persistent. The local copy also supplies
    // the writable buffer that the call's signature asks for.
    error = set_secondary_key.as<wlan::wlan_hosted_network_set_secondary_key_fn>()(
        client, uint32_t(phrase.size()), reinterpret_cast<uint8_t*>(phrase.data()), true, true, &reason, nullptr);
    if (error) return fail(format("Error %? setting secondary key: %?", error, hosted_network_reason_text(reason)));

    error = force_start.as<wlan::wlan_hosted_network_force_start_fn>()(client, &reason, nullptr);
    if (error) return fail(format("Error %? starting the network: %?", error, hosted_network_reason_text(reason)));
    // The client stays open after a successful start, for stop to use and for the next start to
    // recognise.
    last_error.clear();
    return true;
}

bool wireless_hosted_network::stop()
{
    if (!bound) return fail("Could not load functions from WLANAPI.DLL.");
    // Opens a client when there is none, so stop can also be called on an object that never
    // started the network. If the stop then fails, the handle is kept and the next call reuses it.
    if (client == invalid_client && !open_client()) return false;
    wlan::reason reason = wlan::reason_success;
    const uint32_t error = force_stop.as<wlan::wlan_hosted_network_force_stop_fn>()(client, &reason, nullptr);
    if (error == wlan::error_success) {
        close_client();
        last_error.clear();
        return true;
    }
    if (error == wlan::error_service_not_active) return fail(std::string("Error stopping network: ") + not_started);
    if (error == wlan::error_invalid_state) return fail(std::string("Error stopping network: ") + wrong_state);
    return fail(format("Error %? stopping network: %?", error, hosted_network_reason_text(reason)));
}

int wireless_hosted_network::state()
{
    if (!bound) return 0;
    void* handle = client;
    // Only a handle opened here is closed at the end; the client's own handle must outlive the
    // query.
    const bool temporary = handle == invalid_client;
    if (temporary) {
        uint32_t negotiated = 0;
        if (open_handle.as<wlan::wlan_open_handle_fn>()(client_version, nullptr, &negotiated, &handle)) return 0;
    }
    wlan::reason reason;
    // Its result is not checked: if the query after it fails as well, result simply stays 0.
    init_settings.as<wlan::wlan_hosted_network_init_settings_fn>()(handle, &reason, nullptr);
    wlan::hosted_network_status* status = nullptr;
    int result = 0;
    if (query_status.as<wlan::wlan_hosted_network_query_status_fn>()(handle, &status, nullptr) == 0 && status) {
        result = status->state;
    }
    // Released after the state has been copied out, and before a temporary handle is closed.
    if (status) free_memory.as<wlan::wlan_free_memory_fn>()(status);
    if (temporary) close_handle.as<wlan::wlan_close_handle_fn>()(handle, nullptr);
    return result;
}

}  // namespace cl
#endif
