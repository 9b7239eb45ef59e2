// setupapi_logs.cpp: the marks and dumps of the SetupAPI logs: App and Dev,
// and Setup from Windows 8 on.
#include "dll/install/setupapi_logs.h"

#include "common/dll/dll_cache.h"
#include "common/file/file_hnd.h"
#include "common/file/file_os.h"
#include "common/format/tformat.h"
#include "common/sysinfo/os_info.h"
#include "common/trace/tracer.h"

namespace velkond {

// Remembers how long the log is now, so that dump can show just what is added later. A missing
// file is marked with -1; a file that can't be opened for another reason gets 0 and is later shown
// from its start.
setupapi_log_tail::setupapi_log_tail(std::u16string log_path) : path(std::move(log_path))
{
    cl::file_hnd f;
    // Shares reading and writing, because SetupAPI may have the log open at the same time.
    if (f.open(path, cl::open_read, cl::share_read_write)) {
        position = f.size();
    } else if (f.not_found() || f.last_error == cl::file_error_path_not_found) {
        position = -1;
    } else {
        cl::trace_format(&cl::msg_tracer, "Before install: unable to open \"%?\", error %?\n", path, f.last_error);
        position = 0;
    }
}

void setupapi_log_tail::dump()
{
    cl::file_hnd f;
    if (!f.open(path, cl::open_read, cl::share_read_write)) {
        // Missing before and after: there was nothing to log, so no error is traced.
        if (position == -1 && (f.not_found() || f.last_error == cl::file_error_path_not_found))
            return;
        cl::trace_format(&cl::msg_tracer, "After install: unable to open \"%?\", error %?\n", path, f.last_error);
        return;
    }
    // With 1000 bytes at the mark and 1400 now, the last 400 are shown. A log that didn't grow, or
    // was replaced by a shorter one, is skipped.
    if (f.size() <= position)
        return;
    cl::trace_format(&cl::msg_tracer, "--- +%?: ---\n", path);
    if (position > 0)
        f.seek(position, 0);
    std::string line;
    while (f.read_line(line))
        cl::trace_write(&cl::msg_tracer, line + "\n");
    cl::trace_format(&cl::msg_tracer, "--- -%?: ---\n", path);
}

// Dumps on every way out of the scope that owns the list, early returns included.
setupapi_log_list::~setupapi_log_list()
{
    setupapi_logs_dump(*this);
}

void setupapi_logs_mark(setupapi_log_list& list)
{
    // Marks that haven't been dumped are kept: new ones would lose the text logged since.
    if (!list.tails.empty())
        return;
    const std::u16string windows = cl::windows_dir();
    list.tails.push_back(std::make_unique<setupapi_log_tail>(windows + u"inf\\SetupApi.App.log"));
    list.tails.push_back(std::make_unique<setupapi_log_tail>(windows + u"inf\\SetupApi.Dev.log"));
    if (cl::os_record().version > 601)
        list.tails.push_back(std::make_unique<setupapi_log_tail>(windows + u"inf\\SetupApi.Setup.log"));
}

void setupapi_logs_dump(setupapi_log_list& list)
{
    for (auto& tail : list.tails)
        tail->dump();
    // Emptied so that the destructor doesn't dump again after an explicit call, and a new mark can
    // start.
    list.tails.clear();
}

}  // namespace velkond
