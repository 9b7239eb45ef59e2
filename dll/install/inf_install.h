// inf_install.h: the driver package's INF published into the INF directory
// and the driver store, the network component installed from it (once more
// after a clean-up when that fails), and the INF clean-up of the uninstall.
#pragma once

#include <string>

#include "dll/install/inf_dir.h"
#include "dll/install/install_result.h"

namespace velkond {

install_result install_inf(const std::u16string& install_dir);
// Removes the driver store's packages of the system's varo6.inf.
void driver_store_cleanup(const std::u16string& install_dir);
// After a successful component removal: the store's packages, the INF files
// recorded in global.ini and those of the system's components.
void uninstall_inf_cleanup();

}  // namespace velkond
