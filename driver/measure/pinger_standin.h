// pinger_standin.h: stands in for the pinger of a port's chain until it is
// built: no command word is its own.
#pragma once

namespace cl {
class tracer;
}

class meta_pinger {
public:
    bool command(const char16_t* text, cl::tracer* out);
    void shutdown() {}
    // The current pinger's name: the none pinger while there is no pinger.
    const char* pinger_name() const { return "none"; }
};
