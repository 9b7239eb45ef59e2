// nbl_store.h: the buffer lists the driver allocates: the adapter's pool,
// the list made for a packet, the registry of every list allocated with its
// double-allocation and double-free checks and history ring, the way back
// of received lists to NDIS, the packet's release hook, and the batching of
// completions.
#pragma once

#include <cstdint>

#include "common/packet/transfer_block.h"
#include "driver/common/packet_writable.h"   // tb_private_buffer
#include "driver/ndis/ndis_connection.h"
#include "platform/ndis/nbl.h"

// Bits of a packet's flags byte (cl::tb_packet_fields::flags).
inline constexpr uint8_t tb_send = 0x01;            // else received
inline constexpr uint8_t tb_copied = 0x02;
inline constexpr uint8_t tb_wan = 0x04;

// Context markers of the driver's own lists.
inline constexpr uint16_t nbl_marker_packet = 0x5554;
inline constexpr uint16_t nbl_marker_clone = 0x4947;
inline constexpr uint16_t nbl_marker_end = 0x4254;
inline constexpr uint16_t nbl_context_size = 16;

// Free reasons in the history.
inline constexpr uint32_t nbl_free_packet_destroyed = 1;
inline constexpr uint32_t nbl_free_completed = 2;
inline constexpr uint32_t nbl_free_copied_clone = 4;

inline constexpr uint32_t nbl_history_size = 65536;
struct nbl_history_entry {
    const void* nbl = nullptr;
    const void* org_nbl = nullptr;
    uint32_t flags = 0;
    uint32_t kind = 0;   // 0 empty, 1 alloc, 2 free
    uint8_t accepted = 0;
    uint8_t lr = 0;
};

// 0, or STATUS_INSUFFICIENT_RESOURCES after a trace line.
uint32_t nbl_pool_create(nbl_pool& pool, ndis::handle filter_handle);
void nbl_pool_free(nbl_pool& pool);

ndis::net_buffer_list* nbl_store_alloc_nbl(nbl_pool& pool, cl::transfer_block* packet,
                                           ndis::net_buffer_list* source_nbl);
ndis::net_buffer_list* packet_attach_nbl(cl::transfer_block* packet);
void nbl_complete_original(cl::transfer_block* packet);
// Drops one reference on an original list; the one that brings it back to
// its base count hands it back to NDIS alone with flags 0.
void nbl_drop_original(ndis::net_buffer_list* original, uint32_t base_count, bool is_send,
                       ndis::handle filter_handle);
void nbl_store_own_complete(ndis::handle filter_handle, ndis::net_buffer_list* nbl, bool is_send);
// True when the list bears the driver's markers in its used context.
bool nbl_has_markers(const ndis::net_buffer_list* nbl, uint16_t* marker_a = nullptr);
// Writes the markers and payload into a list's used context.
void nbl_set_markers(ndis::net_buffer_list* nbl, uint16_t marker_a, const void* payload8);

// The store's lock is held around these (nbl_store_locked).
bool nbl_store_add(const void* nbl);
bool nbl_store_remove(const void* nbl, uint32_t flags);
void nbl_store_reverse_backlog(const void* nbl, uint32_t skip);
void nbl_store_history_write(const nbl_history_entry& e);
class nbl_store_locked {
public:
    nbl_store_locked();
    ~nbl_store_locked();
    nbl_store_locked(const nbl_store_locked&) = delete;
    nbl_store_locked& operator=(const nbl_store_locked&) = delete;

private:
    nt::lock_queue_handle h;
};

void ndis_block_release_hook(cl::transfer_block* packet);
// Frees the list made for the packet (own_nbl), if it has one.
void nbl_store_free_own(cl::transfer_block* packet);
// The packet's data moved or grew (packet_make_writable): the list made for
// it describes the new data; when MDLs are short the list goes and the
// adapter layer makes one as the packet leaves.
void nbl_store_data_changed(cl::transfer_block* packet);
void nbl_store_complete(ndis_connection* adapter, bool is_send, ndis::net_buffer_list* first,
                        ndis::net_buffer_list* last, uint32_t flags);
// The unload report of lists still registered.
void nbl_store_free();

// For tests and diagnostics: lists registered now and the history index.
uint32_t nbl_store_count();
uint64_t nbl_store_history_index();
