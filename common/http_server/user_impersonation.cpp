// user_impersonation.cpp: the one-user machine's impersonation: nothing to
// take on, nothing to revert.
#include "common/http_server/user_impersonation.h"

#if !KORVALUNE_KERNEL
namespace cl {

user_impersonation::~user_impersonation()
{
    user_impersonation_end(*this);
}

bool user_impersonation_begin(user_impersonation&, const std::u16string&, const std::u16string&, uint32_t)
{
    return false;
}

void user_impersonation_end(user_impersonation& record)
{
    record.token = nullptr;
    record.user.clear();
}

}  // namespace cl
#endif
