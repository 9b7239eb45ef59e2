// breadcrumbs.cpp: setup's breadcrumbs as report parameters, and its
// settings of the crash handler.
#include "installer/main/breadcrumbs.h"

#include "common/crash/crash_handler.h"
#include "common/crash/report_params.h"
#include "common/strutil/edit.h"
#include "common/text/convert.h"

namespace setup {
namespace {

// The four marks below differ only in the key they pass here, so setting one leaves the last
// values of the others in place.
void mark(std::string_view key, std::string_view text)
{
    cl::report_param_set(key, cl::to_wide(cl::cp_acp, std::string(text)));
}

// Compares addresses, not contents: a caller can pass a current slot back for a text it does not
// want to change.
void assign(std::u16string& slot, const std::u16string& text)
{
    if (&slot != &text) slot = text;
}

}  // namespace

void crash_mark_func(std::string_view name) { mark("func", name); }
void crash_mark_stage(std::string_view mark_text) { mark("mk", mark_text); }
void crash_mark_dlg(std::string_view event) { mark("dlg", event); }
void crash_mark_progress(std::string_view progress) { mark("ps", progress); }

void crash_set_texts(const std::u16string& unhandled, const std::u16string& injected_module,
                     const std::u16string& virus_hint, const std::u16string& other_programs,
                     const std::u16string& terminates, const std::u16string& send_question,
                     const std::u16string& new_release, const std::u16string& new_beta)
{
    // Must stay a reference: a copy would keep the new texts from the crash handler, and a slot
    // passed back would no longer be recognised by its address.
    cl::crash_texts& t = cl::crash_dialog_texts();
    assign(t.unhandled, unhandled);
    assign(t.injected_module, injected_module);
    assign(t.virus_hint, virus_hint);
    assign(t.other_programs, other_programs);
    assign(t.terminates, terminates);
    assign(t.send_question, send_question);
    assign(t.new_release, new_release);
    assign(t.new_beta, new_beta);
}

void crash_add_name(std::u16string_view module)
{
    if (module.empty()) return;
    // Lower case makes "Setup.EXE" and "setup.exe" the same entry.
    cl::crash().own_modules.insert(cl::to_lower_w(module));
}

}  // namespace setup
