// next_frame.h: the frame that follows, on this thread, the one the ports
// are handling now, while a chain of several frames is handed to them one by
// one: the analysis starts fetching that frame's connection record while it
// works on the current one, so that a record among many is in the cache by
// the time its frame comes.
#pragma once

#include <cstdint>

struct next_frame {
    const uint8_t* data = nullptr;   // the frame's first bytes from its Ethernet header on; null: none known
    uint32_t length = 0;             // of those bytes (the frame may go on past them)
    int dir = 0;                     // 0: sent, 1: received
};

// This thread's next frame. It is valid only while the scope that set it
// runs: whoever reads it does so on this thread, inside that scope.
inline thread_local next_frame the_next_frame;

// Names the next frame for a scope and restores the one before at its end
// (a chain handed on from within another keeps the outer one's).
class next_frame_scope {
public:
    explicit next_frame_scope(const next_frame& next) : before(the_next_frame) { the_next_frame = next; }
    ~next_frame_scope() { the_next_frame = before; }
    next_frame_scope(const next_frame_scope&) = delete;
    next_frame_scope& operator=(const next_frame_scope&) = delete;

private:
    next_frame before;
};
