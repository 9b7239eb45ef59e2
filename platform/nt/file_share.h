// file_share.h: share modes and delete-on-close of open files, kept for all
// processes of the machine in one lock record per file (ROOT/objects/files).
#pragma once

#include <cstdint>
#include <filesystem>

#include "platform/nt/status.h"

namespace nt {

// One handle's entry in the lock record of its file. The record is an empty
// file named after the host file's device and inode; each handle holds
// shared OFD locks on the bytes that stand for its access and for the
// access it denies, so the host drops them when a process dies. Byte 0
// serialises the checks, the record's one content byte marks a pending
// delete.
class share_entry {
public:
    share_entry() = default;
    ~share_entry();
    share_entry(const share_entry&) = delete;
    share_entry& operator=(const share_entry&) = delete;

    // Enters an open of the file `data_fd` refers to (found at `host`).
    // access_bits and share_bits use bit 0 read, 1 write, 2 delete.
    // sharing_violation on a conflict with an open handle; delete_pending
    // when the file waits for its deletion; object_name_not_found when the
    // file was removed or renamed meanwhile (the caller opens again).
    status enter(int data_fd, const std::filesystem::path& host, uint32_t access_bits, uint32_t share_bits,
                 bool delete_on_close);
    // Marks the file for deletion when its last handle closes, or unmarks it.
    status set_delete_pending(bool on);
    // Leaves; the last handle of a file marked for deletion (or of one this
    // handle opened delete-on-close) deletes it from `host`, where it is now.
    void leave(const std::filesystem::path& host);
    bool entered() const { return lock_fd >= 0; }

private:
    int lock_fd = -1;
    bool delete_on_close = false;
    uint64_t device = 0, inode = 0;
};

// True when any handle of any process has the file at `host` open.
bool file_in_use(const std::filesystem::path& host);

}  // namespace nt
