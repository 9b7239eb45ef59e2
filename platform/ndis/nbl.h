// nbl.h: NDIS 6 buffer lists as a filter sees them: memory descriptor lists
// (MDLs), NET_BUFFERs, NET_BUFFER_LISTs with their context areas and
// information entries, buffer list pools, and the faults a test injects into
// their allocation.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ndis/status.h"

namespace ndis {

// An MDL describes one piece of memory; chains follow next.
inline constexpr uint16_t mdl_mapped_to_system_va = 0x0001;
inline constexpr uint16_t mdl_source_is_nonpaged_pool = 0x0004;

struct mdl {
    mdl* next = nullptr;
    uint16_t size = 0;
    uint16_t mdl_flags = 0;
    void* process = nullptr;
    void* mapped_system_va = nullptr;   // valid when one of the two flags above is set
    void* start_va = nullptr;           // page-aligned start of the described memory
    uint32_t byte_count = 0;
    uint32_t byte_offset = 0;           // of the first byte from start_va
};

// NdisAllocateMdl: one MDL over memory of the caller (already mapped); null
// when memory is short or a fault says so.
mdl* allocate_mdl(handle ndis_handle, void* virtual_address, uint32_t length);
void free_mdl(mdl* m);
// MmMapLockedPagesSpecifyCache for an MDL that is not mapped yet: sets the
// mapped flag and returns the system address, or null (a fault).
void* map_locked_pages(mdl* m);
// The system address of an MDL's first byte (mapping it when needed), or
// null.
void* mdl_system_address(mdl* m);

struct shared_memory_info {
    shared_memory_info* next = nullptr;
    uint32_t flags = 0;
    void* handle = nullptr;
    uint32_t offset = 0;
    uint32_t length = 0;
};

struct net_buffer {
    net_buffer* next = nullptr;
    mdl* current_mdl = nullptr;
    uint32_t current_mdl_offset = 0;
    uint32_t data_length = 0;
    mdl* mdl_chain = nullptr;
    uint32_t data_offset = 0;   // of the data from the start of mdl_chain
    uint16_t checksum_bias = 0;
    uint16_t reserved = 0;
    handle ndis_pool_handle = nullptr;
    void* ndis_reserved[2] = {};
    void* protocol_reserved[6] = {};
    void* miniport_reserved[4] = {};
    shared_memory_info* shared_memory = nullptr;
};

// The context area in front of a list's used context; used bytes start at
// context_data + offset.
struct net_buffer_list_context {
    net_buffer_list_context* next = nullptr;
    uint16_t size = 0;
    uint16_t offset = 0;
    alignas(16) uint8_t context_data[32] = {};
};
inline constexpr uint16_t max_context_size = 32;

// Indexes of the information entries.
enum info_index : uint32_t {
    tcp_ip_checksum_info = 0,
    ipsec_offload_v1_info = 1,
    tcp_large_send_info = 2,
    classification_handle = 3,
    ieee_8021q_info = 4,
    cancel_id = 5,
    media_specific_information = 6,
    frame_type = 7,
    hash_value = 8,
    hash_info = 9,
    wfp_flow_context = 10,
    ipsec_offload_v2_tunnel_info = 11,
    ipsec_offload_v2_header_info = 12,
    correlation_id = 13,
    filtering_info = 14,
    media_specific_information_ex = 15,
    original_interface_if_index = 16,
    tcp_receive_no_push = 17,
    tcp_recv_seg_coalesce_info = 22,
    max_info = 32,
};

// Flags of a list (NblFlags).
inline constexpr uint32_t nbl_flags_is_ipv4 = 0x00000200;
inline constexpr uint32_t nbl_flags_is_ipv6 = 0x00000400;
inline constexpr uint32_t nbl_flags_is_tcp = 0x00000800;
inline constexpr uint32_t nbl_flags_is_udp = 0x00001000;

struct net_buffer_list {
    net_buffer_list* next = nullptr;
    net_buffer* first_net_buffer = nullptr;
    net_buffer_list_context* context = nullptr;
    net_buffer_list* parent_net_buffer_list = nullptr;
    handle ndis_pool_handle = nullptr;
    void* ndis_reserved[2] = {};
    void* protocol_reserved[4] = {};
    void* miniport_reserved[2] = {};
    void* scratch = nullptr;
    handle source_handle = nullptr;
    uint32_t nbl_flags = 0;
    std::atomic<int32_t> child_ref_count{0};
    uint32_t flags = 0;
    status nbl_status = status::success;
    void* net_buffer_list_info[max_info] = {};

    // The stand-in's own bookkeeping, not part of the record NDIS defines:
    // whether the list is allocated from a pool (a mark only a pool's
    // allocation sets), so that a list freed twice or never allocated is
    // caught; it stays readable while the list waits freed for its reuse.
    alignas(8) std::atomic<uint32_t> sim_allocation{0};
    // Where the list is now (free, with a filter, completed), so that a
    // second completion of one hand-over is caught instead of corrupting.
    std::atomic<uint32_t> sim_state{0};
    net_buffer first_buffer;   // the buffer allocated with the list
    net_buffer_list_context first_context;
};

inline uint32_t info_u32(const net_buffer_list* l, uint32_t index)
{
    return uint32_t(reinterpret_cast<uintptr_t>(l->net_buffer_list_info[index]));
}
inline void set_info(net_buffer_list* l, uint32_t index, uintptr_t value)
{
    l->net_buffer_list_info[index] = reinterpret_cast<void*>(value);
}

inline constexpr uint8_t object_type_default = 0x80;
inline constexpr uint8_t net_buffer_list_pool_parameters_revision_1 = 1;
inline constexpr uint8_t protocol_id_tcp_ip = 2;

struct net_buffer_list_pool_parameters {
    object_header header;
    uint8_t protocol_id = 0;
    bool allocate_net_buffer = false;
    uint16_t context_size = 0;
    uint32_t pool_tag = 0;
    uint32_t data_size = 0;
};

// NdisAllocateNetBufferListPool; null when a fault says so or the
// parameters are not usable.
handle allocate_net_buffer_list_pool(handle ndis_handle, const net_buffer_list_pool_parameters& parameters);
// Lists still allocated from a pool at its freeing are reported and left.
void free_net_buffer_list_pool(handle pool);
// NdisAllocateNetBufferAndNetBufferList: a list with one buffer over the
// MDL chain; null when memory is short.
net_buffer_list* allocate_net_buffer_and_net_buffer_list(handle pool, uint16_t context_size,
                                                         uint16_t context_backfill, mdl* mdl_chain,
                                                         uint32_t data_offset, uint32_t data_length);
// NdisFreeNetBufferList (the MDLs stay with the caller). A list that is not
// allocated from a pool is counted as a fault and left alone.
void free_net_buffer_list(net_buffer_list* list);
handle get_pool_from_net_buffer_list(const net_buffer_list* list);
// Lists allocated from a pool and not freed.
uint32_t pool_lists_in_use(handle pool);
uint32_t pool_tag(handle pool);

// NdisCopySendNetBufferListInfo and NdisCopyReceiveNetBufferListInfo.
void copy_send_net_buffer_list_info(net_buffer_list* destination, const net_buffer_list* source);
void copy_receive_net_buffer_list_info(net_buffer_list* destination, const net_buffer_list* source);

// Faults a test injects: each hook is asked before its operation; the
// defaults say "no fault". One object serves the whole process.
struct sim_faults {
    virtual ~sim_faults() = default;
    virtual bool fail_mdl_alloc() { return false; }
    virtual bool fail_nbl_alloc() { return false; }
    virtual bool fail_pool_alloc() { return false; }
    virtual bool fail_mapping() { return false; }
    virtual bool fail_oid_clone() { return false; }
    virtual bool fail_set_attributes() { return false; }
};
// Null restores "no fault". Returns the previous object.
sim_faults* set_sim_faults(sim_faults* faults);
sim_faults* current_sim_faults();

// Misuse NDIS would bug-check on, counted instead so tests see it: a list
// freed twice or not from a pool, a list completed or returned that was not
// handed over, a pool freed with lists in use.
uint32_t misuse_count();
void note_misuse(const char* what);

}  // namespace ndis
