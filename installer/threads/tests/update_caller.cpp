// update_caller.cpp: the new setup's side of the update uninstall for the
// tests, run from the machine root so that its program name is a setup's:
//   update_caller DIR set|unset|- [nofallback]
// It makes its cancel event, set or not (or none, "-"), and writes its
// result, the old setup's code and its log lines to C:\probe\caller.txt.
#include <string>

#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "installer/threads/update_uninstall.h"
#include "platform/win32/file/file.h"
#include "platform/win32/sync/event.h"

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
    std::string log;
    cl::string_trace sink{&log};
    cl::tracer_add(&cl::msg_tracer, &sink);
    const std::string event = argv[2];
    win::handle cancel = event == "-" ? nullptr : win::create_event(nullptr, true, event == "set", nullptr);
    uint32_t code = 99;
    const bool result = setup::call_update_uninstall(cl::from_utf8(argv[1]), cancel, code,
                                                     argc > 3 && std::string(argv[3]) == "nofallback");
    cl::tracer_remove(&cl::msg_tracer, &sink);
    if (cancel) win::close_handle(cancel);
    const std::string text = (result ? "true " : "false ") + std::to_string(code) + "\n" + log;
    win::handle out = win::create_file_w(u"C:\\probe\\caller.txt", win::generic_write, 0, nullptr, win::create_always,
                                         0, nullptr);
    uint32_t written = 0;
    win::write_file(out, text.data(), uint32_t(text.size()), &written, nullptr);
    win::close_handle(out);
    return 0;
}
