// driver_service_report.h: velkond's names for the service report of the
// common library (common/drvcall), which the driver handle traces too.
#pragma once

#include "common/drvcall/driver_service_report.h"

namespace velkond {

using cl::driver_service_report;
using cl::service_state_name;
using cl::trace_service_status;

}  // namespace velkond
