// uninstall_wizard_standin.cpp: an uninstall wizard without pages.
#include "installer/wizard/uninstall_wizard_standin.h"

namespace setup {

void setup_uninstall_wizard(wizard_sheet&, wizard_data&, cl::ml_language_list&, cl::proppage_template&,
                            progress_context&, win::thread_start_routine)
{
}

}  // namespace setup
