// budget_variable.cpp: a port's budget number read and shown; a new number
// restarts the budget session under it.
#include "driver/analyze/budget_variable.h"

#include "common/format/format.h"
#include "common/text/scan_value.h"
#include "driver/analyze/budgets.h"

bool var_handler_budget::parse(const char16_t*& cursor, uint32_t)
{
    if (*value < -1)
        return false;
    uint64_t v = 0;
    bool overflow = false;
    const char16_t* end = cl::scan_value64(cursor, scan_k, v, true, overflow);
    // Taken as unsigned, so a negative number is above 10 too; 2^64 + 1 does
    // not wrap to 1.
    if (end == cursor || overflow || v > 10)
        return false;
    cursor = end;
    budget_session_stop(session);
    *value = int32_t(v) - 1;
    budget_session_start(session);
    budget_recheck(session);
    return true;
}

std::u16string var_handler_budget::print(uint32_t)
{
    return cl::format(u"%?", int32_t(*value + 1));
}
