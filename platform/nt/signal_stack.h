// signal_stack.h: the alternate signal stack of each thread, on which the
// fatal-signal handler runs, so that a thread whose stack has overflowed
// still reaches the crash filter.
#pragma once

namespace nt {

// Gives the calling thread an alternate signal stack of its own unless it
// has one; the stack is released when the thread ends. Every thread that
// the stand-ins start calls it first. Safe to call more than once.
void ensure_signal_stack() noexcept;

}  // namespace nt
