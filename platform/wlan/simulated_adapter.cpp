// simulated_adapter.cpp: the root's wireless adapter: a file naming it and
// its interface in the WLAN service's state.
#include "platform/wlan/simulated_adapter.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/wlan/wlan_service.h"
#include "platform/wlan/wlanapi.h"

namespace wlan {
namespace {

// Gives a machine root one wireless adapter in two places: a file under the root that holds its
// description, and an interface with a fixed id in the WLAN service's state. Adding and removing
// change both, the file first. The file alone decides whether offer_simulated_adapter presents the
// WLAN library in this process, while the interface is what the library's calls then list and
// query.
std::filesystem::path adapter_file() { return machine::root_path() / "wlan" / "adapter"; }

// The interface's id: the same for every root, as one adapter per root.
constexpr guid adapter_guid = {0x5A1D0F1E, 0x7E57, 0x4A11, {0x8D, 0xA7, 0x0F, 0xAD, 0x00, 0x00, 0x00, 0x01}};
constexpr int32_t interface_connected = 1;   // wlan_interface_state_connected

// Compares the fixed id field by field; the description plays no part in finding the interface.
bool is_adapter(const sim_interface& i)
{
    return i.info.interface_guid.data1 == adapter_guid.data1 && i.info.interface_guid.data2 == adapter_guid.data2 &&
           i.info.interface_guid.data3 == adapter_guid.data3 &&
           std::equal(std::begin(i.info.interface_guid.data4), std::end(i.info.interface_guid.data4),
                      std::begin(adapter_guid.data4));
}

}  // namespace

bool add_simulated_adapter(const std::u16string& description)
{
    std::string text;
    if (!machine::to_utf8(description, text)) return false;
    std::error_code ec;
    std::filesystem::create_directories(adapter_file().parent_path(), ec);
    std::ofstream out(adapter_file(), std::ios::binary | std::ios::trunc);
    if (!(out << text << "\n")) return false;
    with_service([&](service_state& s) {
        // A second add finds the id and leaves the interface as it is, so adding twice does not
        // list it twice.
        if (std::any_of(s.interfaces.begin(), s.interfaces.end(), is_adapter)) return;
        sim_interface i;
        i.info.interface_guid = adapter_guid;
        // One place stays for the NUL: a description of 300 characters is cut to 255, and the
        // zeroed array ends it.
        const size_t n = std::min(description.size(), std::size(i.info.description) - 1);
        std::copy_n(description.begin(), n, i.info.description);
        i.info.state = interface_connected;
        s.interfaces.push_back(i);
    });
    return true;
}

void remove_simulated_adapter()
{
    std::error_code ec;
    std::filesystem::remove(adapter_file(), ec);
    with_service([](service_state& s) {
        s.interfaces.erase(std::remove_if(s.interfaces.begin(), s.interfaces.end(), is_adapter), s.interfaces.end());
    });
}

bool root_has_simulated_adapter()
{
    std::error_code ec;
    return std::filesystem::is_regular_file(adapter_file(), ec);
}

void offer_simulated_adapter()
{
    if (root_has_simulated_adapter()) add_wlanapi_library();
}

}  // namespace wlan
