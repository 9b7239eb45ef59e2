// status.cpp: errno to status mapping.
#include "platform/nt/status.h"

#include <cerrno>

namespace nt {

status status_from_errno(int err) noexcept
{
    switch (err) {
    case 0: return status::success;
    case ENOENT: return status::object_name_not_found;
    case ENOTDIR: return status::object_path_not_found;
    case EEXIST: return status::object_name_collision;
    case EACCES:
    case EPERM:
    case EROFS: return status::access_denied;
    case EISDIR: return status::file_is_a_directory;
    case ENOTEMPTY: return status::directory_not_empty;
    case ENOSPC:
    case EDQUOT: return status::disk_full;
    case ENOMEM: return status::no_memory;
    case EINVAL: return status::invalid_parameter;
    case EBADF: return status::invalid_handle;
    case ENAMETOOLONG: return status::object_name_invalid;
    case EWOULDBLOCK: return status::sharing_violation;
    case ENOSYS:
    case EOPNOTSUPP: return status::not_supported;
    // A host call that timed out failed: the wait status "timeout" counts as
    // success and would report a read or write that never happened.
    case ETIMEDOUT: return status::io_timeout;
    case ECANCELED: return status::cancelled;
    default: return status::io_device_error;
    }
}

}  // namespace nt
