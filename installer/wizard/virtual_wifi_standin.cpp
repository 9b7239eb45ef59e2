// virtual_wifi_standin.cpp: a machine without a running hosted network.
#include "installer/wizard/virtual_wifi_standin.h"

namespace setup {

bool virtual_wifi_precheck() { return true; }
bool hosted_network_running() { return false; }

}  // namespace setup
