// service_state.h: what the two sides of the service control manager share:
// the service's key, its status record and control socket under
// ROOT/objects/services, and the control request and reply on that socket.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/win32/service/service.h"

namespace win::scm {

// "SYSTEM\CurrentControlSet\Services\" + name, below HKEY_LOCAL_MACHINE.
std::u16string service_key_path(std::u16string_view name);
// Files of a service's run: the name in lower case, as key names compare.
std::filesystem::path run_file(std::u16string_view name, const char* suffix);

// The status a service published, with the process that published it.
struct status_record {
    int32_t pid = 0;
    service_status status;
};
// False when no record exists.
bool read_status(std::u16string_view name, status_record& out);
bool write_status(std::u16string_view name, const status_record& record);
// The status as a client sees it: stopped when there is no record or its
// process has ended (exit code error_process_aborted when it had not
// reported stopped); stop pending while a service process that reported
// stopped has not ended yet.
service_status current_status(std::u16string_view name);
// The wait hint of that stop-pending state: how long a service's process
// may take to end after its stopped report.
inline constexpr uint32_t stop_wait_hint_ms = 10000;
// The process runs (a process that has ended and waits to be reaped does not).
bool process_alive(int32_t pid);

// One control on the socket, and the handler's answer.
struct control_request {
    uint32_t control = 0;
    uint32_t event_type = 0;
    uint32_t session_id = 0;
};
struct control_reply {
    uint32_t result = 0;
    service_status status;
};

// What the kernel host tells the manager of the driver it loads: the
// driver's service runs in the host's process while its image is loaded
// (accepting no controls: the host unloads it when it stops) and is stopped
// with exit code 0 after the unload. A host that ends without the report
// leaves it stopped, as a service process that ended does. The manager
// itself loads no driver.
bool report_driver_state(std::u16string_view name, uint32_t state);

// DeleteFlag of the key: 1 once the service is marked for deletion.
bool marked_for_delete(std::u16string_view name);
// Removes the key with its subkeys and the run files.
void remove_service(std::u16string_view name);

}  // namespace win::scm
