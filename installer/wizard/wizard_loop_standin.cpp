// wizard_loop_standin.cpp: a wizard without pages.
#include "installer/wizard/wizard_loop_standin.h"

#include "common/format/tformat.h"

namespace setup {

int wizard(cl::ml_language_list&, int type, bool no_start)
{
    cl::trace_format(&cl::msg_tracer, "Wizard of type %? has no pages yet%?.\n", type, no_start ? " (-nostart)" : "");
    return 0;
}

}  // namespace setup
