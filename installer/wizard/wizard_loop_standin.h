// wizard_loop_standin.h: the wizard loop, as the command line calls it,
// until it is built: a wizard shows no page (its type goes to the log).
#pragma once

#include "common/lang/ml.h"

namespace setup {

int wizard(cl::ml_language_list& languages, int type, bool no_start);

}  // namespace setup
