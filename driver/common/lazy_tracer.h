// lazy_tracer.h: a connection's own tracer list, made when the first sink
// joins it. A connection keeps one only while its dump or warnings are on:
// a list costs over half a kilobyte, most connections never have one.
#pragma once

#include <cstddef>
#include <memory>

#include "common/trace/tracer.h"

class lazy_tracer {
public:
    // The list, or null while none was made: writes to null are dropped,
    // as writes to an empty list are.
    cl::tracer* get() const { return list.get(); }
    // The list, made now if need be, to add sinks to.
    cl::tracer* make()
    {
        if (!list)
            list = std::make_unique<cl::tracer>();
        return list.get();
    }
    size_t sinks() const { return list ? list->sinks.size() : 0; }
    // Gives the list back once its last sink has left.
    void release_if_empty()
    {
        if (list && list->sinks.size() == 0)
            list.reset();
    }

private:
    std::unique_ptr<cl::tracer> list;
};
