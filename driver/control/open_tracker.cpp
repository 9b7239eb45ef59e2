// open_tracker.cpp: the tracker's maps change under its spin lock; the trace
// lines are written after it is released.
#include "driver/control/open_tracker.h"

#include "common/format/format.h"
#include "common/trace/default_traces.h"
#include "common/trace/tracer.h"
#include "driver/common/kfile.h"
#include "driver/common/runtime.h"
#include "platform/nt/io.h"

namespace {
// Counts the device's open handles in one total and three maps, all guarded by the tracker's lock.
// track_open records who opened a file object, and track_close looks that record up, so a close is
// charged to the opener whichever process issues it. The result of track_close tells its caller
// that the opener has no recorded handle left. The remaining functions read the same state under
// the same lock.
cl::static_slot<open_tracker> tracker_slot;

void open_tracker_exit()
{
    tracker_slot.destroy();
}
}  // namespace

open_tracker* global_open_tracker()
{
    return tracker_slot.get();
}

void open_tracker_init()
{
    tracker_slot.construct();
    rt::atexit(open_tracker_exit);
}

void track_open(open_tracker& tracker, nt::irp* request)
{
    // The text is built and traced before the lock is taken, which keeps the locked part to counts
    // and maps.
    std::u16string requester = cl::irp_requestor_name(*request);
    cl::trace_msg_w(cl::format(u"   open by %? {%p}\n", requester, static_cast<const void*>(request->file)));
    cl::mutex_auto g(&tracker.lock);
    ++tracker.open_cnt;
    ++tracker.names[requester];
    tracker.files[request->file] = {request->process_id, requester};
    ++tracker.processes[request->process_id];
}

// With two handles of process 40, the first close takes its count to 1 and returns false; the
// second reaches 0, drops the entry and returns true. A file without a record returns false with
// the request's own process id.
bool track_close(open_tracker& tracker, nt::irp* request, uint32_t& process_id)
{
    bool last = false;
    int32_t open_cnt;
    {
        cl::mutex_auto g(&tracker.lock);
        // Copied under the lock, so the trace line below shows the count this close produced.
        open_cnt = --tracker.open_cnt;
        auto file = tracker.files.find(request->file);
        if (file != tracker.files.end()) {
            process_id = file->second.process_id;
            auto process = tracker.processes.find(process_id);
            if (process != tracker.processes.end() && --process->second <= 0) {
                last = true;
                tracker.processes.erase(process);
            }
            // Uses the text stored at open, because the closing call may come from another
            // requester.
            auto name = tracker.names.find(file->second.requester);
            if (name != tracker.names.end() && --name->second <= 0)
                tracker.names.erase(name);
            // Nothing reads the record of a closed handle again.
            tracker.files.erase(file);
        } else {
            process_id = request->process_id;
        }
    }
    cl::trace_msg_w(cl::format(u"   %?close by %? {%p %u}, open_cnt=%?\n", last ? u"last " : u"",
                               cl::irp_requestor_name(*request), static_cast<const void*>(request->file),
                               process_id, open_cnt));
    return last;
}

int32_t open_handle_count()
{
    open_tracker* tracker = global_open_tracker();
    if (!tracker)
        return 0;
    cl::mutex_auto g(&tracker->lock);
    return tracker->open_cnt;
}

bool no_device_handles()
{
    return open_handle_count() == 0;
}

void opener_list_text(std::u16string& out)
{
    open_tracker* tracker = global_open_tracker();
    if (!tracker)
        return;
    // Held for the whole walk, so that no close erases an entry under the iterator.
    cl::mutex_auto g(&tracker->lock);
    for (const auto& [requester, count] : tracker->names) {
        out += requester;
        out += u"\n";
    }
}
