// shell_open.cpp: the shell's "open" of an address and of an HTML
// application page.
#include "common/shell/shell_open.h"

#if !KORVALUNE_KERNEL
#include <string>

#include "common/dll/dll_cache.h"
#include "common/format/tformat.h"
#include "common/strutil/path.h"
#include "common/trace/tracer.h"
#include "platform/shell/shell_execute.h"

namespace cl {

bool open_url(std::u16string_view url, bool trace)
{
    // No window of ours owns the shell's prompts: the desktop does.
    const std::u16string file(url);
    if (trace) trace_format(&msg_tracer, "open url \"%?\"\n", file);
    const void* result = win::shell_execute_w(nullptr, u"open", file.c_str(), u"", u"", win::sw_shownormal);
    return reinterpret_cast<uintptr_t>(result) > 32;
}

bool run_hta_page(std::u16string_view dir, std::u16string_view file)
{
    const std::u16string program = system_dir() + u"mshta.exe";
    const std::u16string parameters = u"\"" + std::u16string(dir) + std::u16string(file) + u"\"";
    const std::u16string directory = without_backslash(dir);
    const void* result = win::shell_execute_w(nullptr, u"open", program.c_str(), parameters.c_str(),
                                              directory.c_str(), win::sw_shownormal);
    return reinterpret_cast<uintptr_t>(result) > 32;
}

}  // namespace cl
#endif
