// process.h: processes as the kernel sees them: the process a thread works
// for, process objects with their basic information and image file name
// (read from the host's /proc), the loaded-module list, and the lookup of
// exported kernel routines by name.
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/nt/dispatcher.h"
#include "platform/nt/object.h"

namespace nt {

inline constexpr uint32_t idle_process_id = 0;
inline constexpr uint32_t system_process_id = 4;

// System threads and host threads work for the System process, unless the
// I/O stand-in attaches a thread to the user process whose request it
// serves (attaching the System process id detaches it).
uint32_t thread_process_id(kthread* t);
void attach_thread_process(kthread* t, uint32_t process_id);

// A kernel handle to a process: invalid_cid when no such process exists.
status open_process(handle* out, uint32_t process_id);

enum class process_information_class : uint32_t { basic = 0, image_file_name = 27 };
struct process_basic_information {
    int32_t exit_status;
    void* peb_base_address;
    uint64_t affinity_mask;
    int32_t base_priority;
    uint64_t unique_process_id;
    uint64_t inherited_from_unique_process_id;
};
// basic: the record above. image_file_name: a unicode_string followed by
// its text, "\Device\HarddiskVolume1\..." for an image on the machine root
// and "\Device\Host\..." for one elsewhere; a buffer too small for it gives
// info_length_mismatch and the size it needs.
status query_information_process(handle process, process_information_class cls, void* buffer, uint32_t length,
                                 uint32_t* return_length);

// The loaded kernel modules (system information class 11): a 32-bit count
// padded to 8 bytes, then one record per module.
struct rtl_process_module_information {
    void* section;
    void* mapped_base;
    void* image_base;
    uint32_t image_size;
    uint32_t flags;
    uint16_t load_order_index;
    uint16_t init_order_index;
    uint16_t load_count;
    uint16_t offset_to_file_name;
    char full_path_name[256];
};
static_assert(sizeof(rtl_process_module_information) == 296);
inline constexpr uint32_t system_module_information = 11;
// info_length_mismatch and the size needed when the buffer is too small.
status query_system_information(uint32_t information_class, void* buffer, uint32_t length,
                                uint32_t* return_length);
// The OS loader's list: a fresh kernel holds ntoskrnl.exe, hal.dll and
// win32k.sys; nthost adds the drivers it loads. Tests take modules away.
void register_system_module(std::string_view full_path, void* base, uint32_t size);
bool unregister_system_module(std::string_view full_path);

// MmGetSystemRoutineAddress: the stand-in's exported routines by name
// ("ZwQueryInformationProcess", "ZwQuerySystemInformation"); null otherwise.
void* get_system_routine_address(const unicode_string* name);
using query_information_process_fn = status (*)(handle, process_information_class, void*, uint32_t, uint32_t*);
using query_system_information_fn = status (*)(uint32_t, void*, uint32_t, uint32_t*);

}  // namespace nt
