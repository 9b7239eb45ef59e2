// upnp_gateway.h: the gateway discovery over SSDP, the device registry, the
// UPnP and TR-064 device clients with their description, SOAP queries and
// counters, and the router records they give the driver.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/address/address.h"
#include "common/http_client/http_request.h"
#include "common/timer/thread_obj.h"
#include "common/xml/xml_doc.h"

namespace velkond {

struct route_info_record;

// What a device keeps of the route it was found on.
struct upnp_route {
    cl::dual_ip_adr local, router;
    uint32_t if_index = 0;
    cl::eth_adr router_mac;
    bool lan_router = true;
};

// Limits against a LAN host that floods SSDP answers: the registry holds at
// most this many devices, of which at most max_gateway_threads run a thread.
inline constexpr size_t max_upnp_devices = 64;
inline constexpr size_t max_gateway_threads = 8;
// The largest rate (bit/s) and count an answer may give; larger ones are refused.
inline constexpr uint64_t max_rate_bps = 1'000'000'000'000ull;

using soap_args = std::map<std::string, std::string>;

class upnp_device final : public cl::thread_obj {
public:
    upnp_device(const cl::dual_ip_adr& address, std::string usn, std::string st, std::string location,
                const upnp_route& route);
    ~upnp_device() override;
    bool is_gateway_type() const;
    void start() { start_thread(); }

    void run() override;
    void load_description();
    // A downloaded description's services and model text.
    void read_description(const std::string& text);
    void get_service_urls_ns(cl::xml_doc& doc, const std::u16string& prefix);
    void eval_device(cl::xml_node_ptr e, const std::u16string& p, const std::string& base, bool top);
    void add_service(cl::xml_node_ptr s, const std::u16string& p, const std::string& device_type,
                     const std::string& base);
    // True when the URL is http or https on this device's own address.
    bool url_on_device(const std::string& url) const;
    // What bounds every request to the device: the time limit of gateway
    // queries, the device's stop, and no redirect (which could lead away
    // from the device's address).
    cl::http_bounds query_bounds();
    // The model text, read and written under the text lock.
    std::string model() const;
    void set_model(std::string text);

    bool do_call_service(const std::string& key, const std::string& action, const soap_args& in, soap_args& out,
                         bool trace);
    bool query_device();
    void read_byte_counters(const std::string& key, int32_t& failures, bool& read);
    bool read_link_status(const std::string& key);
    std::string result_value(const std::string& name) const;
    void take_rates(const char* down_name, std::atomic<uint64_t>& down, const char* up_name,
                    std::atomic<uint64_t>& up, uint64_t multiplier);
    void take_rate_values(uint64_t down_value, std::atomic<uint64_t>& down, uint64_t up_value,
                          std::atomic<uint64_t>& up);

    const cl::dual_ip_adr address, own_address, router_address;
    const uint32_t if_index;
    const cl::eth_adr router_mac;
    const bool lan_router;
    const std::string search_target, location;
    const std::string usn;
    std::map<std::string, std::string> services;
    // Read by other devices' threads while this one writes them.
    std::atomic<int32_t> query_state{0};
    std::atomic<uint32_t> medium{0};
    std::atomic<bool> connected{false};
    bool dsl_seen = false, pppoa = false, atm_llc = false;
    std::atomic<bool> tr064{false};
    std::atomic<uint64_t> bytes_sent{0}, bytes_received{0}, down_max{0}, up_max{0}, down_current{0},
        up_current{0}, atm_cell_rate{0};
    int32_t tr064_counter_failures = 0, igd_counter_failures = 0, load_attempts = 0;
    uint32_t last_link_check = 0;
    soap_args answer;
    bool changed = false;

private:
    void handle_answer(size_t entry, bool tr064_answer);
    mutable std::mutex text_lock;   // guards model_text: other devices' threads read it
    std::string model_text;
};

// The device registry: USN to device, under its own lock.
struct upnp_registry {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<upnp_device>> devices;
};
upnp_registry& upnp_devices();

class global_routing_info_t final : public cl::thread_obj {
public:
    ~global_routing_info_t() override;
    void run() override;
    void set_route(bool v6, uint32_t if_index, const cl::dual_ip_adr& local, const cl::dual_ip_adr& router,
                   const cl::eth_adr& router_mac, bool ppp, bool mobile);
    // One answer, read on the family's socket from the sender.
    void handle_ssdp_reply(std::string_view text, bool v6, const cl::dual_ip_adr& sender);
    void refresh_hop_ips();   // with lock held
    bool is_current_gateway(const upnp_device& d, bool strict);
    void inform_driver();
    bool wants_router_stats(const upnp_device& d);
    void send_router_stats(const upnp_device& d);
    void stop() { stop_thread(5000); }

    std::mutex lock;
    cl::ip_adr v4_local, v4_router;
    uint32_t if_index = 0;
    cl::eth_adr v4_router_mac;
    bool v4_lan_router = true;
    cl::ipv6_adr v6_local, v6_router;
    uint32_t v6_if_index = 0;
    cl::eth_adr v6_router_mac;
    bool v6_lan_router = true;
    std::string router_text, router_usn;
    int64_t hop_query_time = 0;
    int32_t hop_step = 0;
    std::vector<cl::dual_ip_adr> hop_addresses;

private:
    upnp_route route_of(bool v6) const;
};
global_routing_info_t& routing_info();

// The time limit (ms) of each request to a gateway: [param] "router_query_timeout"
// of global.ini, 30000 when absent or 0.
uint32_t router_query_timeout();
// Text from the network as a trace shows it: control characters (which
// would start or forge trace lines) written as "\xNN".
std::string printable(std::string_view text);

// The routing job's hand-over of each best route.
void update_routing_info(const route_info_record& record);
bool router_info_enabled();
bool register_upnp_device(const std::string& usn, const std::string& st, const std::string& location,
                          const cl::dual_ip_adr& address, const upnp_route& route);
void prune_upnp_devices(const upnp_route& route);
void stop_upnp_discovery();
std::string current_router_text();

// "&upnp_igd=" and the query counters.
std::u16string upnp_report_params();
// The usage report's UPnP items: the figures and the router's name.
std::u16string upnp_usage_figures();

// The header lines of an answer, as split_header_lines cuts them.
std::vector<std::string> split_header_lines(std::string_view text);
// The arguments of a SOAP answer document, or its failure under the reserved
// names "_error", "_upnp_error_code" and "_upnp_error_desc" (false).
bool read_soap_answer(cl::xml_doc& doc, const std::string& service_type, soap_args& out, bool trace);
// The USN, ST and LOCATION of an SSDP answer; false when one is missing.
bool parse_ssdp_answer(std::string_view text, std::string& usn, std::string& st, std::string& location);
void set_selection_namespaces(cl::xml_doc& doc, const std::u16string& declarations);
// A decimal number of an answer: 0 when absent, empty, not a number or above max.
uint64_t answer_number(const std::string& text, uint64_t max);

}  // namespace velkond
