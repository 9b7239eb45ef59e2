// process_helpers.cpp: privileges of the process token.
#include "demon/system/process_helpers.h"

#include "common/format/tformat.h"
#include "common/text/convert.h"
#include "platform/win32/security/token.h"
#include "platform/win32/sync/win_error.h"

namespace demon {

bool adjust_token_privilege(win::handle token, std::u16string_view name, bool enable)
{
    const std::u16string text(name);
    auto trace_failure = [&](const char* function) {
        cl::trace_format(&cl::error_tracer, "Error %u calling %? while setting privilege %? to '%?'.\n",
                         win::get_last_error(), function, text, enable ? 1 : 0);
        return false;
    };
    win::token_privileges state;
    state.count = 1;
    if (!win::lookup_privilege_value_w(nullptr, text.c_str(), &state.privileges[0].id))
        return trace_failure("LookupPrivilegeValueW");
    state.privileges[0].attributes = enable ? win::se_privilege_enabled : 0;
    if (!win::adjust_token_privileges(token, false, &state, sizeof state, nullptr, nullptr))
        return trace_failure("AdjustTokenPrivileges");
    return win::get_last_error() != win::error_not_all_assigned;
}

bool set_process_privilege(win::handle process, std::u16string_view name, bool enable)
{
    win::handle token = nullptr;
    if (!win::open_process_token(process, win::token_adjust_privileges | win::token_query, &token)) {
        cl::trace_format(&cl::error_tracer, "Error %u opening process token in set_process_privilege().\n",
                         win::get_last_error());
        return false;
    }
    const bool ok = adjust_token_privilege(token, name, enable);
    win::close_handle(token);
    return ok;
}

bool set_process_privilege(win::handle process, std::string_view name, bool enable)
{
    return set_process_privilege(process, cl::to_wide(cl::cp_acp, std::string(name)), enable);
}

}  // namespace demon
