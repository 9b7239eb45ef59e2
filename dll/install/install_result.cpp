// install_result.cpp: the texts of the install result codes.
#include "dll/install/install_result.h"

namespace velkond {

const char* install_result_text(install_result r)
{
    static const char* const texts[] = {"ok", "error", "ok, need reboot", "error, need reboot", "locked"};
    return r < 5 ? texts[r] : "???";
}

}  // namespace velkond
