// thread_objects_library.cpp: a loadable library built on the stand-ins, as
// velkond is, whose export gives the calling thread every per-thread object
// they keep (the kernel's thread record, the alternate signal stack, a
// message queue, an impersonation token), and a second that sets the crash
// filter as velkond does, for the tests of unloading.
#include "platform/gui/window_system.h"
#include "platform/nt/dispatcher.h"
#include "platform/nt/signal_stack.h"
#include "platform/win32/crash/exception.h"
#include "platform/win32/crash/minidump.h"
#include "platform/win32/security/token.h"
#include "platform/win32/sync/handle_table.h"

extern "C" __attribute__((visibility("default"))) int touch_thread_objects()
{
    int made = 0;
    if (nt::current_thread()) ++made;
    nt::ensure_signal_stack();
    gui::msg m{};
    gui::peek_message_w(&m, nullptr, 0, 0, 0);   // makes the thread's queue
    win::handle token = nullptr;
    if (win::open_process_token(win::get_current_process(), win::token_query | win::token_duplicate, &token) &&
        win::impersonate_logged_on_user(token))
        ++made;
    if (token) win::close_handle(token);
    return made;
}

namespace {
int32_t library_filter(win::exception_pointers*) { return 0; }
}

extern "C" __attribute__((visibility("default"))) void set_crash_filter()
{
    win::set_unhandled_exception_filter(library_filter);
}
