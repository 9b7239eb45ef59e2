// status_test.cpp: the mapping of host errno values to statuses, and the
// severity test that callers make on the result.
#include "platform/nt/status.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(status_from_errno, maps_each_host_error_to_its_status)
{
    struct row { int err; nt::status st; };
    const row rows[] = {
        {0, nt::status::success},
        {ENOENT, nt::status::object_name_not_found},
        {ENOTDIR, nt::status::object_path_not_found},
        {EEXIST, nt::status::object_name_collision},
        {EACCES, nt::status::access_denied},
        {EPERM, nt::status::access_denied},
        {EROFS, nt::status::access_denied},
        {EISDIR, nt::status::file_is_a_directory},
        {ENOTEMPTY, nt::status::directory_not_empty},
        {ENOSPC, nt::status::disk_full},
        {EDQUOT, nt::status::disk_full},
        {ENOMEM, nt::status::no_memory},
        {EINVAL, nt::status::invalid_parameter},
        {EBADF, nt::status::invalid_handle},
        {ENAMETOOLONG, nt::status::object_name_invalid},
        {EWOULDBLOCK, nt::status::sharing_violation},
        {ENOSYS, nt::status::not_supported},
        {EOPNOTSUPP, nt::status::not_supported},
        {ETIMEDOUT, nt::status::io_timeout},
        {ECANCELED, nt::status::cancelled},
        {EIO, nt::status::io_device_error},
        {EPIPE, nt::status::io_device_error},
    };
    for (const row& r : rows)
        EXPECT_EQ(nt::code(nt::status_from_errno(r.err)), nt::code(r.st)) << "errno " << r.err;
}

// Every host error is a failure: a caller that tests success() must never
// take a failed read or write for a completed one.
TEST(status_from_errno, every_host_error_is_a_failure)
{
    for (int err = 1; err < 134; ++err)
        EXPECT_FALSE(nt::success(nt::status_from_errno(err))) << "errno " << err;
    EXPECT_TRUE(nt::success(nt::status_from_errno(0)));
}

}  // namespace
