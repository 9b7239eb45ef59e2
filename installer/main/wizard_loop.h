// wizard_loop.h: the wizard loop: it prepares what the pages need (the
// wizard data, the proposed folder, the stored choices, the pictures),
// builds and runs the wizard of a type, builds it again in a language the
// user chose on the welcome page, and acts on the result: a restart, the
// finish page's check box, a web page, or the message that the wizard could
// not start.
#pragma once

#include <cstdint>

#include "common/lang/ml.h"
#include "platform/win32/sync/thread.h"

namespace setup {

// The work procedures behind the progress pages (tests give their own).
struct work_procedures {
    win::thread_start_routine install = nullptr;
    win::thread_start_routine uninstall = nullptr;
};

// The wizard of the type (0 install, 1 uninstall, 10 and 11 virtual Wi-Fi
// start and stop) with the install and uninstall threads.
void wizard(cl::ml_language_list& languages, int type, bool no_start);
void wizard(cl::ml_language_list& languages, int type, bool no_start, const work_procedures& work);

// The product's global.ini: in its program-data folder when there, else
// the settings file in the proposed folder.
std::u16string product_global_ini(const std::u16string& proposed_dir);

}  // namespace setup
