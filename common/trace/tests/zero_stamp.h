// zero_stamp.h: the time prefix a trace line carries at clock zero, in the
// kernel build's and the user build's forms.
#pragma once

#include <string>

#include "common/sync/build.h"

inline const std::string zero_stamp = cl::kernel_build ? "000000.000 " : "000000~000 ";
