// uninstall_wizard_standin.h: the uninstall wizard as the wizard loop builds
// it, until it is built: a wizard without pages, which the loop's run
// answers as cancelled.
#pragma once

#include "common/lang/ml.h"
#include "installer/wizard/page_template.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"

namespace setup {

void setup_uninstall_wizard(wizard_sheet& wizard, wizard_data& data, cl::ml_language_list& languages,
                            cl::proppage_template& page_template, progress_context& context,
                            win::thread_start_routine thread_proc);

}  // namespace setup
