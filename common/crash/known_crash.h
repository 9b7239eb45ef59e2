// known_crash.h: what is known about a crash from the modules loaded in the
// process and the fault site: report values, a hint for the user, and
// whether the dump is worth uploading.
#pragma once

#include <string>

namespace cl {

// Reads the crash module's module list and fault site; report values go to
// the report parameters.
void classify_known_crash(bool& upload_allowed, std::u16string& hint);

}  // namespace cl
