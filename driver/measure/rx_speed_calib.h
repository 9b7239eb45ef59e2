// rx_speed_calib.h: the receive-speed calibration of the keeper's commands
// "rxspeed_calib" and "rxspeed_calib_noset".
#pragma once

namespace cl {
class tracer;
}
class stat_keeper;

// Arguments: TCP payload rate (bytes/s), IP MTU, header bytes per packet;
// with noset the new maxrx and maxiplen are only shown.
void rx_speed_calibrate(stat_keeper& keeper, cl::tracer* out, const char16_t* arguments, bool noset);
