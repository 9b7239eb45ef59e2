// root_note.cpp: the machine root kez looked in, told on standard error when
// no driver answers there, and what the host said of an open it did not let
// through.
#include "kez/root_note.h"

#include <cstdlib>
#include <system_error>

#include "platform/machine/root.h"
#include "platform/win32/device/device_io.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/sync/win_error.h"

namespace kez {

// Builds the text that explains why the driver's device could not be opened. open_failure_note
// goes from the most specific cause to the least: a used-up share of handles, then a timeout, and
// otherwise root_note, which names the machine root. It reads the recorded refusal and the last
// error, so it has to run straight after the failed open, before another call replaces them.
std::string root_note(const std::filesystem::path& root)
{
    std::error_code ec;
    // The error code overload keeps a failed lookup from throwing; the path is then shown as it
    // was given.
    std::filesystem::path shown = std::filesystem::absolute(root, ec);
    if (ec)
        shown = root;
    std::string note = "kez: looked in the machine root " + shown.string() + " (" + machine::root_origin(root) + ")";
    if (!machine::root_holds_machine(root))
        note += ", which holds no machine";
    note += "\nkez: scripts/run must have run with the same KORVALUNE_ROOT, and nthost must still run there\n";
    return note;
}

std::string open_failure_note(const std::filesystem::path& root)
{
    const win::device_open_refusal refused = win::last_device_open_refusal();
    const std::string handles = std::to_string(refused.handles);
    using share = win::device_open_refusal::share;
    switch (refused.used_up) {
    case share::user:
        return "kez: the device refused the open: this user holds its share of " + handles + " handles\n";
    case share::process:
        return "kez: the device refused the open: this process holds its share of " + handles + " handles\n";
    case share::kept_for_root_and_service:
        return "kez: the device refused the open: its last " + handles + " handles are kept for root and the service\n";
    case share::none:
        break;
    }
    if (win::get_last_error() == win::error_timeout)
        return "kez: the driver's host did not answer the open in time\n";
    return root_note(root);
}

}  // namespace kez
