// user_impersonation.h: the record with which a thread runs as another user
// or as the process with the Administrators group disabled. This machine
// has one user and no tokens: a begin changes nothing and says so.
#pragma once

#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
namespace cl {

inline constexpr uint32_t logon32_logon_interactive = 2;

struct user_impersonation {
    void* token = nullptr;   // never set here
    std::u16string user;
    int32_t trace_level = 0;
    ~user_impersonation();
};

// False: no identity can be taken on; the thread runs on as itself.
bool user_impersonation_begin(user_impersonation& record, const std::u16string& user,
                              const std::u16string& password, uint32_t logon_type);
// Nothing happens without a token.
void user_impersonation_end(user_impersonation& record);

}  // namespace cl
#endif
