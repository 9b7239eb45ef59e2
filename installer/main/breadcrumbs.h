// breadcrumbs.h: where setup is, for a crash report: the last function, the
// last stage mark, the last dialog event and the work thread's progress
// text, kept as report parameters; and setup's settings of the crash
// handler (its dialog texts and the modules whose data a dump keeps).
#pragma once

#include <string>
#include <string_view>

namespace setup {

// Narrow texts in the ANSI code page; each replaces its key's last value
// ("func", "mk", "dlg", "ps").
void crash_mark_func(std::string_view name);
void crash_mark_stage(std::string_view mark);
void crash_mark_dlg(std::string_view event);
void crash_mark_progress(std::string_view progress);

// The crash dialog's eight texts in slot order: the headline, one injected
// module, the virus-scan advice, several injected modules, the end notice,
// the upload question, a newer release, a newer beta. A slot given its own
// text object keeps it.
void crash_set_texts(const std::u16string& unhandled, const std::u16string& injected_module,
                     const std::u16string& virus_hint, const std::u16string& other_programs,
                     const std::u16string& terminates, const std::u16string& send_question,
                     const std::u16string& new_release, const std::u16string& new_beta);
// Adds the module (lower case, once) to those whose data go into a dump; an
// empty name is ignored.
void crash_add_name(std::u16string_view module);

}  // namespace setup
