// install_wizard.h: the install wizard: its pages in their order, each
// present or not by the settings, the command line and the existing
// installation; the four simple interior pages it builds itself; the
// welcome text; and the language list lookups of the welcome page and the
// wizard loop.
#pragma once

#include <cstdint>
#include <string>

#include "common/lang/ml.h"
#include "installer/wizard/page_template.h"
#include "installer/wizard/progress_page.h"
#include "installer/wizard/wizard_data.h"

namespace setup {

// One template per interior page, kept by the wizard loop until the wizard
// has run.
struct install_page_templates {
    cl::proppage_template license, restore_point, directory, hang_up, usage_stats, vista, progress, tcp;
};

void setup_install_wizard(wizard_sheet& wizard, wizard_data& data, cl::ml_language_list& languages,
                          install_page_templates& templates, progress_context& context,
                          win::thread_start_routine thread_proc);

// The interior pages the install wizard builds itself.
bool add_restore_point_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                            cl::proppage_template& page_template);
bool add_directory_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                        cl::proppage_template& page_template);
bool add_usage_stats_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                          cl::proppage_template& page_template);
bool add_tcp_settings_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                           cl::proppage_template& page_template);

std::u16string get_welcome_text(const std::u16string& existing_dir, uint32_t installed_version, int32_t addon_mode);

// An entry whose first id is the id (entries without ids skipped).
bool find_language(const cl::ml_language_list& languages, uint16_t id);
// That entry, or a new one appended as "unknown language" with the id.
cl::ml_language& get_language_entry(cl::ml_language_list& languages, uint16_t id);

// The language text with "%1" to "%9" filled by number (a value is not
// scanned again).
std::u16string lang_numbered(const char* key, std::initializer_list<std::u16string> values);

}  // namespace setup
