// budget_variable.h: the variable handler of a port's budget number, whose
// change stops and restarts the port's budget session.
#pragma once

#include <cstdint>
#include <string>

#include "driver/control/var_handlers.h"

struct budget_session;
using usage_session = budget_session;

// A port's budget number: the variable is the usage session's budget index
// (-1 none, 0 to 9 for budget1 to budget10, -2 while the port's data section
// is not read, when no number is taken); it shows and takes the index plus 1.
class var_handler_budget final : public var_type_handler<int32_t> {
public:
    var_handler_budget(int32_t* value, usage_session* session)
        : var_type_handler<int32_t>(value, 1, scan_kk), session(session)
    {
    }
    bool parse(const char16_t*& cursor, uint32_t flags) override;
    std::u16string print(uint32_t flags) override;

    usage_session* session;
};
