// thread_token.h: the one question the WMI provider asks of the calling
// thread's token: how far it impersonates. The system layer's security
// helpers own tokens; until they serve this, a thread has no impersonation
// token and the answer is "none".
#pragma once

#include <cstdint>

namespace cl {

inline constexpr int32_t impersonation_none = -1;
inline constexpr int32_t impersonation_identification = 1;

// The impersonation level of the thread's token, opened for querying as
// the process itself; impersonation_none when the thread has no token.
int32_t thread_impersonation_level();

}  // namespace cl
