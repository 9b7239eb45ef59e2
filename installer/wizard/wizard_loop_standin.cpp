// wizard_loop_standin.cpp: checks that pass and a wizard without pages.
#include "installer/wizard/wizard_loop_standin.h"

#include "common/format/tformat.h"

namespace setup {

bool check_system_dirs() { return true; }
bool copy_user_files(std::u16string_view) { return true; }
uint16_t get_existing_lang_id() { return 0; }
bool check_os() { return true; }
bool install_mutex_ok() { return true; }

int wizard(cl::ml_language_list&, int type, bool no_start)
{
    cl::trace_format(&cl::msg_tracer, "Wizard of type %? has no pages yet%?.\n", type, no_start ? " (-nostart)" : "");
    return 0;
}

}  // namespace setup
