// port_medium_label_standin.cpp: the medium label of a port's listing entry
// until the adapter descriptions give one: empty.
#include "driver/filter/port_status.h"

std::string port_medium_label(const stat_info&) { return {}; }
