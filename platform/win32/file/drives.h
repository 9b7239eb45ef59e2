// drives.h: the machine's drives as the file stand-in has them: a drive is
// a folder of the machine root (c, d, ...). GetDriveTypeW, and the space on
// a drive from the file system that holds its folder. The root's file
// "drives" may describe a drive otherwise, one line each:
//   <letter> [type=fixed|removable|remote|cdrom|ramdisk] [cluster=<bytes>] [free=<bytes>]
// (the cluster size a power of two from 512 to 65536, the bytes free to
// every user).
#pragma once

#include <cstdint>

namespace win {

inline constexpr uint32_t drive_unknown = 0, drive_no_root_dir = 1, drive_removable = 2, drive_fixed = 3,
                          drive_remote = 4, drive_cdrom = 5, drive_ramdisk = 6;

// The type of the drive of a root path ("C:\", "C:", or any path on it; null:
// the current folder's drive). drive_no_root_dir for a drive without its
// folder or a path that names no drive.
uint32_t get_drive_type_w(const char16_t* root_path);
// GetDiskFreeSpaceW: the cluster in sectors of 512 bytes, the free and the
// total clusters (at most 0xFFFFFFFF each). False with error_path_not_found
// for a path that names no existing drive.
bool get_disk_free_space_w(const char16_t* root_path, uint32_t* sectors_per_cluster, uint32_t* bytes_per_sector,
                           uint32_t* free_clusters, uint32_t* total_clusters);
// GetDiskFreeSpaceExW of a folder on a drive: the bytes free to the caller,
// the total, the bytes free. False with error_path_not_found for a folder
// that does not exist.
bool get_disk_free_space_ex_w(const char16_t* directory, uint64_t* free_to_caller, uint64_t* total_bytes,
                              uint64_t* total_free);

}  // namespace win
