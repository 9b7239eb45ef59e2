// uninstall_wizard.h: the uninstall wizard: welcome, hang-up, progress,
// confirm-delete and finish pages, each present or not by the settings'
// skip flags for uninstallation.
#pragma once

#include "common/lang/ml.h"
#include "installer/wizard/page_template.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"

namespace setup {

// Also records the existing installation's folder in the wizard data, even
// when no page is added, so that the work thread finds it in a silent run.
void setup_uninstall_wizard(wizard_sheet& wizard, wizard_data& data, cl::ml_language_list& languages,
                            cl::proppage_template& hang_up_template, cl::proppage_template& progress_template,
                            progress_context& context, win::thread_start_routine thread_proc,
                            cl::proppage_template& confirm_delete_template);

}  // namespace setup
