// dial_menu.h: the tray menu's dial-up submenu (its items are built by the
// tray program's menus) and the listing of the active dial-up connections,
// which setup's hang-up page shares.
#pragma once

#include <string>
#include <vector>

#include "demon/menu/popup_menu.h"

namespace demon {

struct ras_connection {
    std::u16string name;    // the phone-book entry's name
    void* handle = nullptr; // HRASCONN
};
using ras_connection_list = std::vector<ras_connection>;

class _dial_menu : public cl::popup_menu {
public:
    // The phone-book entries that the tray menu read, the default Internet
    // connection first.
    void create(void* param) override;
    // Fills the empty list with the active connections in the order the
    // system enumerates them; false on an error of the enumeration (the
    // list stays empty), also when the remote-access library is missing.
    static bool list_ras_connections(ras_connection_list& out);
};

}  // namespace demon
