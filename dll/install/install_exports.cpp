// install_exports.cpp: velkond's install exports: each counts itself into
// the library's use count, traces its start and end, keeps the setup
// mailslot open for its work and flushes the trace and global.ini after it.
#include "common/format/tformat.h"
#include "common/system/mailslot_client.h"
#include "common/trace/tracer.h"
#include "dll/install/install_flow.h"
#include "dll/service/service_start.h"

namespace {

std::u16string with_backslash(const char16_t* dir)
{
    std::u16string d = dir ? dir : u"";
    if (d.empty() || d.back() != u'\\')
        d += u'\\';
    return d;
}

template <typename F>
uint32_t run_export(const char* name, F&& work)
{
    velkond::lib_enter();
    cl::trace_format(&cl::msg_tracer, "velkond.dll: %?+\n", name);
    cl::mailslot_client& slot = cl::setup_mailslot();
    cl::mailslot_client_open(slot, cl::setup_mailslot_name);
    const uint32_t result = work();
    cl::handle_close(slot);
    cl::trace_format(&cl::msg_tracer, "velkond.dll: %?- (return %?)\n", name, result);
    velkond::flush_all();
    velkond::lib_leave();
    return result;
}

}  // namespace

// The exports, by their plain names; the last argument of the _ex ones is
// the caller's value, not used.
extern "C" {

__attribute__((visibility("default"))) uint32_t install_driver_ex(const char16_t* install_dir,
                                                                  const char16_t* log_file, uint64_t)
{
    const std::u16string dir = with_backslash(install_dir), log = log_file ? log_file : u"";
    return run_export("install_driver", [&] { return velkond::do_install_driver(dir, log); });
}

__attribute__((visibility("default"))) uint32_t install_driver(const char16_t* install_dir, const char16_t* log_file)
{
    return install_driver_ex(install_dir, log_file, 0);
}

__attribute__((visibility("default"))) uint32_t uninstall_driver_ex(const char16_t* log_file, uint64_t)
{
    const std::u16string log = log_file ? log_file : u"";
    return run_export("uninstall_driver", [&] { return velkond::do_uninstall_driver(log); });
}

__attribute__((visibility("default"))) uint32_t uninstall_driver(const char16_t* log_file)
{
    return uninstall_driver_ex(log_file, 0);
}

__attribute__((visibility("default"))) int32_t is_old_korvalune_installed(int32_t)
{
    velkond::lib_enter();
    const bool old = velkond::old_driver_installed();
    velkond::lib_leave();
    return old ? 1 : 0;
}

}  // extern "C"
