// driver_link_standin.h: the stand-in driver link's own control, for tests
// that replace the control device between cases.
#pragma once

// Closes the kept handle; the next use opens the device again.
void driver_link_standin_close();
