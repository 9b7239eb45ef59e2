// impersonation.h: running the calling thread as another user (logged on by
// name and password) or as the process without administrator rights, and
// how far the calling thread impersonates.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/sync/build.h"

#if !KORVALUNE_KERNEL
#include "platform/win32/sync/handle_table.h"

namespace cl {

// One impersonation, owned by one thread at a time. The trace level says
// what goes to the trace list: above 0 failures, above 1 begin and end,
// above 2 also the user of a failed logon (never a password).
struct user_impersonation {
    win::handle token = nullptr;   // null when idle
    std::u16string user;           // empty for the restricted process identity
    int32_t trace_level = 0;
    // A keyed digest of the password the held user logged on with, so that
    // a request with another password is checked anew; the key is this
    // record's own, made at its first logon.
    std::array<uint8_t, 32> password_digest{};
    std::array<uint8_t, 32> digest_key{};
    bool keyed = false;

    user_impersonation() = default;
    ~user_impersonation();   // user_impersonation_scope_end
    user_impersonation(const user_impersonation&) = delete;
    user_impersonation& operator=(const user_impersonation&) = delete;
};

// True when the calling thread now runs as the user (an empty user: the
// process's own identity with the Administrators group deny-only). Asking
// again for the held user with the same password keeps the impersonation;
// another user or another password ends it and logs on anew.
bool user_impersonation_begin(user_impersonation& r, const std::u16string& user, const std::u16string& password,
                              uint32_t logon_type);
void user_impersonation_end(user_impersonation& r);
void user_impersonation_scope_end(user_impersonation& r);

inline constexpr int32_t impersonation_none = -1;
inline constexpr int32_t impersonation_identification = 1;

// The impersonation level of the calling thread's token, opened for
// querying as the process itself; impersonation_none when the thread has
// no token (it runs as the process) or the level cannot be read.
int32_t thread_impersonation_level();

}  // namespace cl
#endif
