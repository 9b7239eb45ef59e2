// mb_status_handler.cpp: the filter's entry for the status indications of a
// mobile-broadband adapter: decoded pairs merged into the adapter's
// information map 1, a signal's error rate handed to the adapter's ports.
#include "driver/ndis/mb_status.h"

#include "driver/ndis/adapter_diag.h"
#include "driver/ndis/port_side.h"
#include "driver/control/shared_stat_info.h"

void handle_mb_status(ndis_connection* adapter, uint32_t code, const void* buffer, uint32_t size)
{
    mb_status_result result;
    if (!adapter || !mb_status_decode(code, buffer, size, result))
        return;
    if (result.error_rate) {
        const uint32_t rate = *result.error_rate;
        clients_for_connection(adapter, [rate](cl::old_connection*, shared_stat_info* stat) {
            if (stat)
                stat->record->error_rate = rate;
        });
    }
    adapter_info_merge(adapter, 1, result.texts);
}
