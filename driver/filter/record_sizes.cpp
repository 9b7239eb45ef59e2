// record_sizes.cpp: the "sizeof" report, measured on the records as built
// or, for those not built yet, on their declared layouts.
#include "driver/filter/global_settings.h"

#include <cstdint>
#include <string>

#include "common/format/tformat.h"
#include "driver/filter/record_layouts.h"

void sizeof_command(cl::tracer* reply)
{
    using namespace record_layout;
    // The TCP and ICMP label records have no layout yet: 0 until they exist.
    constexpr uint64_t tcp_label_size = 0, icmp_label_size = 0;
    cl::trace_format(reply,
                     "sizeof(tcp_con)=%?\nsizeof(udp_con)=%?\nsizeof(ts_info)=%?\nsizeof(tcp_label)=%?\n"
                     "sizeof(ping_sig)=%?\nsizeof(icmp_label)=%?\nsizeof(string)=%?\nsizeof(wstring)=%?\n"
                     "sizeof(KFLOATING_SAVE)=%?\n",
                     uint64_t(sizeof(tcp_con)), uint64_t(sizeof(udp_con)), uint64_t(ts_info_size), tcp_label_size,
                     uint64_t(sizeof(ping_sig)), icmp_label_size, uint64_t(sizeof(std::string)),
                     uint64_t(sizeof(std::u16string)), uint64_t(sizeof(kfloating_save)));
}
