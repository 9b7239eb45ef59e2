// virtual_wifi_standin.h: the virtual Wi-Fi's precheck and hosted-network
// state as the command line asks for them, until they are built: no
// hosted network runs and the precheck passes.
#pragma once

namespace setup {

bool virtual_wifi_precheck();
bool hosted_network_running();

}  // namespace setup
