// thread_token.cpp: the calling thread's impersonation level: in-process
// COM calls here never impersonate a client, so no thread holds a token.
#include "common/com/thread_token.h"

namespace cl {

int32_t thread_impersonation_level() { return impersonation_none; }

}  // namespace cl
