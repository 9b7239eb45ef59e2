// sh_event.h: the driver's hold on an event that a user program created and
// handed over by handle (a kernel-user share of kind event): the driver sets
// it to wake the program, and can reset it or wait on it. It holds one
// referenced event or none; every operation does nothing while it holds none.
#pragma once

#include <cstdint>
#include <memory>

#include "common/sync/event.h"
#include "common/sync/mutex_auto.h"
#include "driver/common/runtime.h"
#include "platform/shared/event_object.h"

namespace cl {

class sh_event final : public event_base, public rt::pool_object {
public:
    sh_event() noexcept;
    ~sh_event();
    sh_event(const sh_event&) = delete;
    sh_event& operator=(const sh_event&) = delete;

    bool set() override;
    bool reset() override;
    // True only when the wait ended because the event is set; 0xFFFFFFFF
    // waits without a limit, 0 only looks.
    bool wait_ms(uint32_t ms) override;
    // The wait's status (0 when set); without an event, unsuccessful at once.
    uint32_t wait() override;
    // A dispatcher event that follows the held event (for waits on several
    // objects); null while none is held. It lives as long as this object.
    void* handle() override;

    // The kernel-user table's side: hold a referenced event (replacing the
    // one held), or drop the reference.
    void hold(std::shared_ptr<shared::event_object> referenced);
    void release_reference();
    bool holds_event();

private:
    std::shared_ptr<shared::event_object> current();

    lock_type lock{};   // guards object and watch
    std::shared_ptr<shared::event_object> object;
    uint64_t watch = 0;
    nt::kevent follower;
};

}  // namespace cl
