// critical_section.h: a Win32 critical section: a lock that the owning
// thread may enter again (each enter needs its leave).
#pragma once

#include <mutex>

namespace win {

class critical_section {
public:
    critical_section() = default;
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;

    void enter() { m.lock(); }
    bool try_enter() { return m.try_lock(); }
    void leave() { m.unlock(); }

private:
    std::recursive_mutex m;
};

}  // namespace win
