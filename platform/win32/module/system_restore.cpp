// system_restore.cpp: SRSetRestorePointW of the in-process SRCLIENT.DLL over
// a request log in the machine root: one line per request, "event type
// sequence description", the description in UTF-8.
#include "platform/win32/module/system_restore.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/module/virtual_library.h"
#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Serves restore point requests by appending accepted ones to a text log in the machine root and
// handing back a sequence number. The log is also the counter: a begin request is numbered from
// the begins already in it, so no number is stored elsewhere. The exported function and the
// outside reader take the same mutex; read_log takes none, so its callers must hold it.
constexpr uint32_t restore_types[] = {0, 1, 10, 12, 13};

std::mutex log_lock;   // one request at a time: the sequence is read, then appended

std::filesystem::path log_path()
{
    return machine::root_path() / "system_restore.log";
}

// A log that does not exist yet reads as empty. Lines that do not start with three numbers are
// skipped.
std::vector<restore_point_request> read_log()
{
    std::vector<restore_point_request> out;
    std::ifstream in(log_path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        restore_point_request r;
        if (!(fields >> r.event_type >> r.restore_point_type >> r.sequence_number)) continue;
        std::string text;
        // Takes off just the one separating space, so a description that begins with spaces keeps
        // them.
        if (fields.get() == ' ') std::getline(fields, text);
        machine::to_utf16(text, r.description);
        out.push_back(std::move(r));
    }
    return out;
}

// Returns 1 on success and 0 on failure, with the reason in the status, except when a pointer is
// null.
int32_t sr_set_restore_point_w(const restore_point_info_w* request, state_mgr_status* status)
{
    if (!request || !status) return 0;
    const bool known_type =
        std::find(std::begin(restore_types), std::end(restore_types), request->restore_point_type) !=
        std::end(restore_types);
    if ((request->event_type != begin_system_change && request->event_type != end_system_change) || !known_type) {
        status->status = error_invalid_parameter;
        return 0;
    }
    const char16_t* d = request->description;
    // Stops at 255 units, so a description without a terminator is cut there and not read past its
    // array.
    std::u16string description(d, size_t(std::find(d, d + 255, u'\0') - d));
    std::string text;
    machine::to_utf8(description, text);
    // A line break would split the record in two when the log is read back.
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    std::lock_guard guard(log_lock);
    // An end request keeps the caller's number, which names the begin it belongs to.
    int64_t sequence = request->sequence_number;
    if (request->event_type == begin_system_change) {
        // With two begins logged, the next one gets 3; ends do not count.
        sequence = 1;
        for (const restore_point_request& r : read_log())
            if (r.event_type == begin_system_change) ++sequence;
    }
    std::ofstream out(log_path(), std::ios::binary | std::ios::app);
    out << request->event_type << ' ' << request->restore_point_type << ' ' << sequence << ' ' << text << '\n';
    if (!out) {
        status->status = error_not_enough_memory;
        return 0;
    }
    status->status = 0;
    status->sequence_number = sequence;
    return 1;
}

}  // namespace

void add_system_restore_library()
{
    add_virtual_library(system_library_path(u"SRCLIENT.DLL"),
                        {{"SRSetRestorePointW", reinterpret_cast<void*>(&sr_set_restore_point_w)}});
}

std::vector<restore_point_request> recorded_restore_points()
{
    std::lock_guard guard(log_lock);
    return read_log();
}

}  // namespace win
