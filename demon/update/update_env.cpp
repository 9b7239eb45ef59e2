// update_env.cpp: the web service's origin and the code-page helpers of the
// update operations.
#include "demon/update/update_env.h"

#include "common/text/code_page.h"
#include "common/text/convert.h"

namespace demon {

std::u16string& update_origin_override()
{
    static std::u16string origin;
    return origin;
}

std::u16string update_origin()
{
    const std::u16string& set = update_origin_override();
    return set.empty() ? std::u16string(default_update_origin) : set;
}

std::string narrow(std::u16string_view text) { return cl::to_multibyte_sv(cl::cp_acp, text); }

std::u16string widen(std::string_view text) { return cl::to_wide(cl::cp_acp, std::string(text)); }

}  // namespace demon
