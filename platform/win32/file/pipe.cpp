// pipe.cpp: a pipe end is a kernel object holding one host pipe descriptor,
// opened close-on-exec so that no child gets it except as a standard
// handle it was given.
#include "platform/win32/file/pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/win32/sync/win_error.h"

namespace win {
namespace {

// Creates anonymous pipes and moves bytes through them. create_pipe wraps both host descriptors in
// pipe_end objects behind handles, pipe_descriptor turns a handle back into its descriptor, and
// read_pipe and write_pipe work on that descriptor alone. The pipe_end owns the descriptor and
// closes it when its last reference goes. The inherit flag is kept beside it and reported by
// pipe_descriptor.
class pipe_end final : public kernel_object {
public:
    pipe_end(int fd, bool inheritable) : fd(fd), inheritable(inheritable) {}
    ~pipe_end() override { ::close(fd); }
    const int fd;
    bool inheritable;
};

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

const handle current_process_pseudo = reinterpret_cast<handle>(intptr_t(-1));

}  // namespace

bool create_pipe(handle* read_end, handle* write_end, const security_attributes_record* attributes, uint32_t)
{
    if (!read_end || !write_end) return fail(error_invalid_parameter);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(error_not_enough_memory);
    const bool inherit = attributes && attributes->inherit_handle;
    *read_end = insert_handle(std::make_shared<pipe_end>(fds[0], inherit));
    *write_end = insert_handle(std::make_shared<pipe_end>(fds[1], inherit));
    if (!*read_end || !*write_end) {
        // Each descriptor already belongs to a pipe_end, so no bare close is needed: dropping the
        // handle that did get in is enough.
        if (*read_end) close_handle(*read_end);
        if (*write_end) close_handle(*write_end);
        *read_end = *write_end = nullptr;
        return fail(error_not_enough_memory);
    }
    set_last_error(error_success);
    return true;
}

bool set_handle_information(handle h, uint32_t mask, uint32_t flags)
{
    std::shared_ptr<kernel_object> object = reference_handle(h);
    if (!object) return fail(error_invalid_handle);
    // The mask picks what changes and flags gives the new value, so a mask without
    // handle_flag_inherit leaves the end alone. Other kinds of object succeed unchanged.
    if (auto end = std::dynamic_pointer_cast<pipe_end>(object); end && (mask & handle_flag_inherit))
        end->inheritable = (flags & handle_flag_inherit) != 0;
    set_last_error(error_success);
    return true;
}

bool duplicate_handle(handle source_process, handle source, handle target_process, handle* target, uint32_t,
                      bool inherit, uint32_t options)
{
    if (!target || source_process != current_process_pseudo || target_process != current_process_pseudo)
        return fail(error_invalid_parameter);
    std::shared_ptr<kernel_object> object = reference_handle(source);
    if (!object) return fail(error_invalid_handle);
    std::shared_ptr<kernel_object> copy = object;
    if (auto end = std::dynamic_pointer_cast<pipe_end>(object)) {
        // The inherit flag sits in the object, so a duplicated end needs its own pipe_end, and
        // that needs its own descriptor, or both would close the same one. Other objects are
        // shared under the new handle.
        const int fd = ::fcntl(end->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) return fail(error_not_enough_memory);
        copy = std::make_shared<pipe_end>(fd, inherit);
    }
    *target = insert_handle(copy);
    if (!*target) return fail(error_not_enough_memory);
    if (options & duplicate_close_source) close_handle(source);
    set_last_error(error_success);
    return true;
}

// The descriptor is borrowed: the caller must not close it and must keep the handle open while
// using it.
int pipe_descriptor(handle h, bool* inheritable)
{
    auto end = std::dynamic_pointer_cast<pipe_end>(reference_handle(h));
    if (!end) return -1;
    if (inheritable) *inheritable = end->inheritable;
    return end->fd;
}

bool read_pipe(int fd, void* buffer, uint32_t n, uint32_t* bytes_read)
{
    ssize_t got;
    do {
        got = ::read(fd, buffer, n);
    } while (got < 0 && errno == EINTR);
    if (got < 0) return fail(error_invalid_handle);
    // Zero bytes for a non-empty request means that every write descriptor, duplicates included,
    // is closed. A request for 0 bytes succeeds.
    if (got == 0 && n > 0) return fail(error_broken_pipe);
    if (bytes_read) *bytes_read = uint32_t(got);
    set_last_error(error_success);
    return true;
}

bool write_pipe(int fd, const void* data, uint32_t n, uint32_t* written)
{
    // A pipe without a reader must fail the write, not end the process: the
    // thread holds SIGPIPE back while it writes and takes a raised one away.
    sigset_t pipe_signal, before;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &before);
    uint32_t done = 0;
    int error = 0;
    while (done < n) {
        const ssize_t put = ::write(fd, static_cast<const char*>(data) + done, n - done);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) {
            error = errno;
            break;
        }
        // A write may take only part: if 4 of 10 bytes go, the next one starts at offset 4 with 6
        // left.
        done += uint32_t(put);
    }
    if (error == EPIPE) {
        const timespec none{0, 0};
        // The zero timeout makes this a poll. The pending signal must be taken before the old mask
        // returns, or it could be delivered then.
        sigtimedwait(&pipe_signal, nullptr, &none);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (written) *written = done;
    if (error) return fail(error == EPIPE ? error_broken_pipe : error_invalid_handle);
    set_last_error(error_success);
    return true;
}

}  // namespace win
