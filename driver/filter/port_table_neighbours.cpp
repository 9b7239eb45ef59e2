// port_table_neighbours.cpp: the NDIS side's stand-in for the mobile
// broadband status decoder, which has nothing to decode into yet.
#include "driver/filter/port_table_neighbours.h"

#include "driver/filter/ndis_connection.h"
#include "platform/ndis/filter_module.h"

void handle_mb_status(ndis_connection*, uint32_t, const void*, uint32_t) {}
