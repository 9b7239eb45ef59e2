// record_sizes.cpp: the "sizeof" report, measured on the analysis layer's
// connection, per-packet and ping records as they are built.
#include "driver/control/global_settings.h"

#include <cstdint>
#include <string>

#include "common/format/tformat.h"
#include "driver/analyze/ping_answer.h"
#include "driver/common/tcp_con.h"
#include "driver/common/ts_info.h"
#include "driver/common/udp_con.h"
#include "driver/common/record_layouts.h"

// Only the sizes of the analysis records are taken here: no code of theirs
// is called, so the filter library needs none of the analysis library.
void sizeof_command(cl::tracer* reply)
{
    // The TCP and ICMP label records have no layout yet: 0 until they exist.
    constexpr uint64_t tcp_label_size = 0, icmp_label_size = 0;
    static_assert(ts_info_area_size == record_layout::ts_info_size);
    // ts_info: the area every packet block reserves for the record.
    cl::trace_format(reply,
                     "sizeof(tcp_con)=%?\nsizeof(udp_con)=%?\nsizeof(ts_info)=%?\nsizeof(tcp_label)=%?\n"
                     "sizeof(ping_sig)=%?\nsizeof(icmp_label)=%?\nsizeof(string)=%?\nsizeof(wstring)=%?\n"
                     "sizeof(KFLOATING_SAVE)=%?\n",
                     uint64_t(sizeof(tcp_con)), uint64_t(sizeof(udp_con)), uint64_t(record_layout::ts_info_size),
                     tcp_label_size, uint64_t(sizeof(ping_sig)), icmp_label_size, uint64_t(sizeof(std::string)),
                     uint64_t(sizeof(std::u16string)), uint64_t(sizeof(record_layout::kfloating_save)));
}
