// event.h: the event interface of the common library and its manual-reset
// event. In the driver it wraps a kernel notification event, in the programs
// a Win32 event (unnamed or named).
#pragma once

#include <cstdint>

#include "common/sync/build.h"

#if KORVALUNE_KERNEL
#include "platform/nt/dispatcher.h"
#else
#include "platform/win32/sync/event.h"
#endif

namespace cl {

class event_base {
public:
    virtual bool set() = 0;
    virtual bool reset() = 0;
    // True only when the wait ended because the event is signalled;
    // 0xFFFFFFFF waits without a time-out.
    virtual bool wait_ms(uint32_t ms) = 0;
    virtual uint32_t wait() = 0;
    // What a wait on several objects is given.
    virtual void* handle() = 0;
protected:
    ~event_base() = default;
};

inline constexpr uint32_t infinite_ms = 0xFFFFFFFF;

#if KORVALUNE_KERNEL
// A notification event, not signalled when built; waiting does not clear it.
class event : public event_base {
public:
    event() noexcept { nt::initialize_event(&ev, nt::event_type::notification, false); }
    virtual ~event() = default;
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    bool set() override;
    bool reset() override;
    bool wait_ms(uint32_t ms) override;
    uint32_t wait() override;
    void* handle() override { return &ev; }
    bool is_signalled() { return wait_ms(0); }

private:
    nt::kevent ev;
};
#else
// A manual-reset Win32 event, not signalled when created. A failed creation
// leaves no handle: set and reset then fail and waits end at once (false).
class event : public event_base {
public:
    explicit event(const char16_t* name = nullptr, const win::security_attributes* sa = nullptr)
    {
        create(name, sa);
    }
    virtual ~event();
    event(const event&) = delete;
    event& operator=(const event&) = delete;

    // Creates the event on an object that has none; true when a handle exists.
    bool create(const char16_t* name = nullptr, const win::security_attributes* sa = nullptr);
    bool set() override;
    bool reset() override;
    bool wait_ms(uint32_t ms) override;
    // The raw result of the wait (0 when signalled).
    uint32_t wait() override;
    void* handle() override { return h; }
    bool is_created() const { return h != nullptr; }
    bool is_signalled() { return wait_ms(0); }

private:
    win::handle h = nullptr;
};
#endif

}  // namespace cl
