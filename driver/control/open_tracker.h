// open_tracker.h: who holds the control device open: the count of open
// handles, each requester's handles by its text, each handle's opener, and
// each process's handles, so that the close of a process's last handle can
// release what the process held.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/sync/mutex_auto.h"

namespace nt {
struct file_object;
struct irp;
}

class open_tracker {
public:
    struct opener {
        uint32_t process_id = 0;
        std::u16string requester;   // "<image> (<id>)" of the opening call
    };

    int32_t open_cnt = 0;                             // open handles of the device
    cl::lock_type lock{};                             // guards everything here
    std::map<std::u16string, int32_t> names;          // handles by requester text
    std::map<const nt::file_object*, opener> files;   // each open handle's opener
    std::map<uint32_t, int32_t> processes;            // handles by process id
};

// The driver's tracker: built by its static initialiser, freed from the exit
// list; null outside.
open_tracker* global_open_tracker();
void open_tracker_init();

// A create of the control device: counts the handle for its opener.
void track_open(open_tracker& tracker, nt::irp* request);
// A close: the opener's process id goes to process_id; true when it was the
// last handle of that process.
bool track_close(open_tracker& tracker, nt::irp* request, uint32_t& process_id);
// Open handles of the control device now (0 without a tracker).
int32_t open_handle_count();
// No handle of the control device is open.
bool no_device_handles();
// One line per requester holding the device open, in text order (the
// "openby" command puts its heading in front).
void opener_list_text(std::u16string& out);
