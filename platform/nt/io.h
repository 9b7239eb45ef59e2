// io.h: the I/O manager as a driver sees it: device objects with their
// dispatch routines and symbolic links, file objects (one per open handle of
// a device) and I/O request packets that a driver completes at once or
// leaves pending and completes later.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/nt/status.h"
#include "platform/nt/system_buffer.h"

namespace nt {

// Major functions of a request.
enum class irp_major : uint8_t {
    create = 0x00,
    close = 0x02,
    read = 0x03,
    write = 0x04,
    device_control = 0x0e,
    cleanup = 0x12,
};
inline constexpr uint32_t irp_major_count = 28;

// Parts of a device I/O control code.
inline constexpr uint32_t ioctl_device_type(uint32_t code) noexcept { return code >> 16; }
inline constexpr uint32_t ioctl_function(uint32_t code) noexcept { return (code >> 2) & 0xfff; }
inline constexpr uint32_t ioctl_method(uint32_t code) noexcept { return code & 3; }
inline constexpr uint32_t method_buffered = 0;

// One open handle of a device, from one process.
struct file_object {
    uint64_t id = 0;
    uint32_t process_id = 0;
    uint32_t user_id = 0;
    void* fs_context = nullptr;   // the driver's own
};

struct irp;
struct device_object;
using dispatch_routine = std::function<status(device_object* device, irp* request)>;

struct device_object {
    std::u16string name;
    std::vector<std::u16string> links;
    dispatch_routine dispatch[irp_major_count];
    void* extension = nullptr;
};

// Descriptors that go back to the requesting process with the reply (the
// shared-object stand-in hands over memory and events this way). The
// request owns them until it is completed.
struct handed_descriptor {
    int fd = -1;
    uint32_t tag = 0;   // which share the descriptor is, for the user side
};

// An I/O request. Buffered device control requests have one system buffer of
// the larger of input and output length: the input is copied in, and the
// first `information` bytes of it go back as output.
struct irp {
    irp_major major = irp_major::create;
    uint32_t control_code = 0;
    uint32_t input_length = 0;
    uint32_t output_length = 0;
    system_buffer_bytes system_buffer;
    file_object* file = nullptr;
    uint32_t process_id = 0;      // the requesting process
    status result = status::success;
    uint64_t information = 0;
    std::vector<handed_descriptor> descriptors;
    bool cancelled = false;

    // Called once when the request is completed (by the transport).
    std::function<void(irp*)> on_complete;
    bool completed = false;
    std::mutex lock;
};

// Completes a request: its status, information and output go to the
// requester. A request completed twice is a fault that stops the system.
void complete_request(irp* request, status result, uint64_t information);
// A driver returning pending from its dispatch routine completes later.
inline constexpr bool is_pending(status s) noexcept { return s == status::pending; }

// Creates a named device ("\Device\X"); null name makes an unnamed one.
status create_device(std::u16string_view name, device_object** device);
void delete_device(device_object* device);
// "\DosDevices\X" or "\??\X" to "\Device\X".
status create_symbolic_link(std::u16string_view link, std::u16string_view target);
status delete_symbolic_link(std::u16string_view link);
// The device a user-mode name ("\\.\x") reaches, matched without regard to
// case; null when there is none.
device_object* find_device_by_user_name(std::u16string_view user_name);
// Called when a symbolic link appears or goes: the device server makes the
// device reachable from user mode under the link's name.
using link_watch = std::function<void(std::u16string_view link, bool created)>;
// Installs the watch and calls it at once for every link that exists.
void set_link_watch(link_watch watch);
// The user-mode name of a link ("\DosDevices\X" gives "X").
std::u16string link_user_name(std::u16string_view link);

}  // namespace nt
