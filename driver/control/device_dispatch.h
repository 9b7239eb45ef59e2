// device_dispatch.h: the driver's unload routine and the control device's
// dispatch routines, which the filter registration hands to the system; they
// are built with the driver's start (driver/module/driver_start.cpp).
#pragma once

#include "platform/host/driver_object.h"
#include "platform/nt/io.h"
#include "platform/nt/object.h"

// The unload routine: takes the filter and the device down, then runs the
// exit list.
void Unload(host::driver_object* driver);

// Create, close and every other major function but device control.
nt::status dispatch_irp(nt::device_object* device, nt::irp* request);
// Device control: the control-code table.
nt::status dispatch_ioctl(nt::device_object* device, nt::irp* request);
