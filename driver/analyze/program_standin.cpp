// program_standin.cpp: stands in for the program table's answers to the
// analysis until classification builds them: the table as an empty table answers.
#include "driver/analyze/program_calls.h"

#include <atomic>

#include "driver/common/udp_con.h"
#include "driver/common/xcb_base.h"

namespace {
std::atomic<uint64_t> owner_request_count{0};
}

void con_program_update(xcb_base& con)
{
    con.program = 0;
    con.pid = -3;
}

std::u16string analysis_program_name(uint32_t id)
{
    switch (id) {
    case 1: return u"none";
    case 2: return u"routed";
    case 3: return u"???";
    default: return u"unknown";
    }
}

void owner_request_signal()
{
    owner_request_count.fetch_add(1, std::memory_order_relaxed);
}

uint64_t owner_requests()
{
    return owner_request_count.load(std::memory_order_relaxed);
}
