// host_check.cpp: the host names this server answers to. A host name that
// the machine does not own may resolve to it now and to the attacker's
// server a moment before: the browser then treats the attacker's page and
// this server as one origin.
#include "dll/web/host_check.h"

#include <algorithm>
#include <cstring>

#include <netinet/in.h>

#include "common/address/address_parse.h"
#include "common/net/net_socket.h"
#include "common/strutil/edit.h"
#include "common/text/utf8.h"
#include "platform/win32/security/accounts.h"

namespace web {

namespace {

bool all_digits(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The address of a socket address as a dual address; false for another
// family.
bool dual_of(const sockaddr* address, cl::dual_ip_adr& out)
{
    if (!address) return false;
    if (address->sa_family == AF_INET) {
        cl::ip_adr v4;
        std::memcpy(v4.b.data(), &reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
        out = cl::dual_ip_adr::from(v4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        std::memcpy(out.b.data(), &reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr, 16);
        return true;
    }
    return false;
}

bool is_loopback(const cl::dual_ip_adr& a)
{
    if (a.is_ipv4()) return a.b[12] == 127;
    static constexpr cl::dual_ip_adr one{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
    return a == one;
}

std::string machine_name()
{
    char16_t name[256] = {};
    uint32_t size = 256;
    if (!win::get_computer_name_w(name, &size)) return {};
    return cl::to_lower(cl::to_utf8(std::u16string(name, size)));
}

}  // namespace

std::string host_of(std::string_view value)
{
    std::string_view host = value, port;
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos) return {};
        host = value.substr(0, close + 1);
        const std::string_view rest = value.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return {};
            port = rest.substr(1);
        }
    } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
        host = value.substr(0, colon);
        port = value.substr(colon + 1);
    }
    if (!all_digits(port)) return {};
    if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
    if (host.empty() || host == ".") return {};
    return cl::to_lower(host);
}

bool names_this_server(const cl::mini_http_server::req_params& params)
{
    if (params.host.empty()) return true;
    const std::string host = host_of(params.host);
    if (host.empty()) return false;
    if (host == "localhost") return true;
    const char* cursor = host.c_str();
    cl::dual_ip_adr address;
    if (cl::parse_dual_ip(cursor, address) && *cursor == 0) {
        if (is_loopback(address)) return true;
        cl::dual_ip_adr arrived;
        if (params.request && dual_of(params.request->address.local_address, arrived) && arrived == address)
            return true;
        return cl::adapter_index_of_address(address) != 0;
    }
    const std::string name = machine_name();
    return !name.empty() && host == name;
}

}  // namespace web
