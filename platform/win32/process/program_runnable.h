// program_runnable.h: a program file is runnable by what it holds, as on the
// home platform: the process stand-in and the service control manager give
// a copy made through the file calls the host's execute bits before they
// start it.
#pragma once

#include <string>

namespace win {

void make_program_runnable(const std::string& host_program);

}  // namespace win
