// transfer_block.h: the packet block that travels down and up a port's chain:
// one reference-counted allocation holding a header, a table of spans over
// the packet data, an area for data the driver writes and the per-packet
// information area of the chain layers. The block is a reader over its spans.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/packet/mem_block.h"

namespace cl {

// The reference-count interface.
class ref_cnt_base {
public:
    virtual void add_ref() = 0;
    virtual int32_t release() = 0;
    virtual int32_t ref_count() const = 0;
    // Bit 0 of flags: free the memory as well.
    virtual void destroy(uint32_t flags) = 0;

protected:
    ~ref_cnt_base() = default;
};

// A reference count over a 32-bit atomic counter; the last release destroys
// the object and frees it.
class ref_cnt_impl : public ref_cnt_base {
public:
    void add_ref() override { count.fetch_add(1, std::memory_order_relaxed); }
    int32_t release() override;
    int32_t ref_count() const override { return count.load(std::memory_order_relaxed); }
    void destroy(uint32_t flags) override;

protected:
    virtual ~ref_cnt_impl() = default;
    std::atomic<int32_t> count{0};
};

// Per-packet links and references of the packet layers.
struct info_muxer {
    uint64_t words[5] = {};
};

// A piece of packet data: in the block itself or in a buffer of a network
// buffer list.
struct tb_span {
    uint8_t* data = nullptr;
    uint64_t length = 0;
};

// Fields of the packet layers; cleared at creation.
struct tb_packet_fields {
    void* received_nbl = nullptr;   // the buffer list NDIS handed over
    void* own_nbl = nullptr;        // the buffer list the driver allocated for the block
    uint8_t flags = 0;
    uint16_t vlan_tag = 0;          // bits 0-11 id, bit 12 present, 13-15 priority
    uint16_t ping_kind = 0;         // non-zero for test pings the driver built
    uint32_t base_count = 0;        // the received list's ChildRefCount when it arrived
    uint32_t nbl_flags = 0;         // NblFlags of an own list that has no source list
    void* source_nb = nullptr;      // the NET_BUFFER the block was made from
    void* mdl_chain = nullptr;      // the MDLs of the own list, freed with the block
    void* filter_handle = nullptr;  // the filter module it entered through
    void* adapter = nullptr;        // that module's adapter connection
};

// Reader over the concatenated spans of a block.
class mem_block_multi_span_rd : public mem_block_rd_base {
public:
    mem_span next_span(uint32_t max) override;

protected:
    ~mem_block_multi_span_rd() = default;
    uint64_t total_length = 0;
    tb_span* span_table = nullptr;
    uint64_t span_count = 0;
};

class transfer_block : public info_muxer, public ref_cnt_impl, public mem_block_multi_span_rd {
public:
    // The last release runs the release hook and frees the whole block.
    int32_t release() override;
    void destroy(uint32_t flags) override;
    uint32_t remaining() const override;

    tb_span* spans() { return span_table; }
    uint64_t spans_in_use() const { return span_count; }
    void set_span_count(uint64_t n) { span_count = n; }
    uint64_t length() const { return total_length; }
    // Whoever changes the spans sets the total again.
    void set_length(uint64_t n) { total_length = n; }
    void recount_length();

    // The own-data area and how much of it has been written.
    uint8_t* own_data() { return reinterpret_cast<uint8_t*>(this) + own_offset; }
    const uint8_t* own_data() const { return reinterpret_cast<const uint8_t*>(this) + own_offset; }
    uint32_t own_capacity() const { return own_size; }
    uint32_t fill_length() const { return fill; }
    void set_fill_length(uint32_t n) { fill = n <= own_size ? n : own_size; }
    // Appends to the own-data area; false when it would not fit.
    bool append(const void* bytes, uint32_t n);

    // The per-packet information area (the chain layers' ts_info).
    void* info() { return reinterpret_cast<uint8_t*>(this) + info_offset; }
    uint32_t info_size() const { return info_bytes; }
    uint32_t info_area_offset() const { return info_offset; }

    tb_packet_fields pkt;
    // Run once as the block is destroyed while a layer keeps it on a list of
    // its own (that layer sets and clears it), so that no list outlives its
    // packets, whichever path drops them.
    void (*on_destroy)(transfer_block*) = nullptr;
    // The egress layer's link while the block waits to be handed on to its
    // adapter connection, and which way it goes.
    transfer_block* leave_next = nullptr;
    bool leave_received = false;

    friend transfer_block* transfer_block_new(uint32_t, uint32_t, uint32_t, uint32_t);

private:
    transfer_block() = default;
    ~transfer_block() override = default;

    uint32_t fill = 0;
    uint32_t info_offset = 0;
    uint32_t own_offset = 0;
    uint32_t own_size = 0;      // own data plus spare, made up to 16
    uint32_t info_bytes = 0;
};

// Bytes of the header in front of the span table (a multiple of 16).
uint32_t transfer_block_header_size();

// Allocates and sets up a block with the count 1; null when memory is short.
// Span 0 covers the own data when there is any.
transfer_block* transfer_block_new(uint32_t own_data_size, uint32_t span_count, uint32_t info_size,
                                   uint32_t spare_size);

// Where block memory comes from: the process heap until the driver points
// it at its allocation hooks (the size-class allocator). Both together;
// null restores the heap. Set while no block exists.
using transfer_block_alloc_fn = void* (*)(size_t bytes);
using transfer_block_free_fn = void (*)(void* p);
void set_transfer_block_memory(transfer_block_alloc_fn alloc, transfer_block_free_fn free);

// Called with every block that is destroyed; the driver framework installs
// the hook that gives the block's buffer lists back. Returns the previous one.
using transfer_block_release_hook = void (*)(transfer_block*);
transfer_block_release_hook set_transfer_block_release_hook(transfer_block_release_hook hook);

}  // namespace cl
