// transfer_block.cpp: creation, reference counting, release and the span
// reader of packet blocks.
#include "common/packet/transfer_block.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace cl {

namespace {

// Default hook, so that destroy() can call through release_hook without a null test.
void no_release_hook(transfer_block*) {}

std::atomic<transfer_block_release_hook> release_hook{&no_release_hook};

// The nothrow form returns null on failure, which transfer_block_new tests for.
void* heap_alloc(size_t bytes) { return ::operator new(bytes, std::nothrow); }
void heap_free(void* p) { ::operator delete(p); }

transfer_block_alloc_fn block_alloc = &heap_alloc;
transfer_block_free_fn block_free = &heap_free;

// Rounds up to a multiple of 16: 54 gives 64, 288 stays. In 64 bits even the largest 32-bit size
// can't wrap.
constexpr uint64_t align16(uint64_t n) { return (n + 15) & ~uint64_t(15); }

}  // namespace

int32_t ref_cnt_impl::release()
{
    // The release half publishes this owner's writes and the acquire half lets the last owner see
    // everyone's before it destroys the object.
    int32_t left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) return left;
    destroy(1);
    return 0;
}

void ref_cnt_impl::destroy(uint32_t flags)
{
    if (flags & 1)
        delete this;
    else
        this->~ref_cnt_impl();
}

// Finds the span that holds pos by summing lengths from the start, and returns at most the rest of
// that span. With spans of 10 and 20 bytes and pos 12, before is 10 and offset 2, so up to 18
// bytes come back and pos moves past them.
mem_span mem_block_multi_span_rd::next_span(uint32_t max)
{
    uint32_t before = 0;   // positions and sums are 32-bit
    for (uint64_t i = 0; i < span_count; ++i) {
        const uint32_t len = uint32_t(span_table[i].length);
        const uint32_t offset = pos - before;
        // The first test matters because offset is unsigned and would wrap for a position below
        // this span.
        if (pos >= before && offset < len) {
            const uint32_t n = std::min(max, len - offset);
            mem_span s{span_table[i].data + offset, n};
            pos += n;
            return s;
        }
        before += len;
    }
    return {};
}

transfer_block_release_hook set_transfer_block_release_hook(transfer_block_release_hook hook)
{
    return release_hook.exchange(hook ? hook : &no_release_hook);
}

void set_transfer_block_memory(transfer_block_alloc_fn alloc, transfer_block_free_fn free)
{
    // Both lines test both pointers, so an allocator is never paired with the other one's free
    // function.
    block_alloc = alloc && free ? alloc : &heap_alloc;
    block_free = alloc && free ? free : &heap_free;
}

uint32_t transfer_block_header_size()
{
    return uint32_t(align16(sizeof(transfer_block)));
}

// Lays out header, span table, own data with its spare, then the information area. For sizes 54,
// 1, 288 and 0, the own area is 64 bytes and the information area begins 80 bytes after the
// header, given 16-byte table entries.
transfer_block* transfer_block_new(uint32_t own_data_size, uint32_t span_count, uint32_t info_size,
                                   uint32_t spare_size)
{
    const uint64_t header = transfer_block_header_size();
    const uint64_t own = align16(uint64_t(own_data_size) + spare_size);
    const uint64_t info_offset = header + uint64_t(span_count) * sizeof(tb_span) + own;
    const uint64_t total = info_offset + align16(info_size);
    // The offsets are kept in 32-bit fields, so anything larger is refused before the casts below
    // could cut it.
    if (info_offset > UINT32_MAX || total > UINT32_MAX) return nullptr;

    void* raw = block_alloc(size_t(total));
    if (!raw) return nullptr;
    auto* b = new (raw) transfer_block();
    b->span_table = reinterpret_cast<tb_span*>(static_cast<uint8_t*>(raw) + header);
    b->span_count = span_count;
    // The allocator's memory is not cleared, so each entry has to be set.
    for (uint32_t i = 0; i < span_count; ++i) b->span_table[i] = tb_span{};
    b->own_offset = uint32_t(header + uint64_t(span_count) * sizeof(tb_span));
    b->own_size = uint32_t(own);
    b->info_offset = uint32_t(info_offset);
    b->info_bytes = uint32_t(align16(info_size));
    if (own_data_size != 0 && span_count != 0) {
        b->span_table[0] = tb_span{b->own_data(), own_data_size};
        // With more spans the total stays 0 until the caller has filled them in and calls
        // recount_length() or set_length().
        if (span_count == 1) b->total_length = own_data_size;
    }
    // Nobody else sees the block yet: its first reference needs no atomic step.
    b->count.store(1, std::memory_order_relaxed);
    return b;
}

int32_t transfer_block::release()
{
    int32_t left = count.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left > 0) return left;
    // Flag 0 runs the hooks and the destructor but keeps the memory, which then goes back to the
    // function that matches block_alloc; plain delete would not.
    destroy(0);
    block_free(this);
    return 0;
}

void transfer_block::destroy(uint32_t flags)
{
    // The callee sees its own hook in place (it may test for it).
    if (on_destroy) {
        on_destroy(this);
        on_destroy = nullptr;
    }
    // Runs before the destructor, so the hook can still read the block's fields and buffer lists.
    release_hook.load()(this);
    this->~transfer_block();
    if (flags & 1) block_free(this);
}

uint32_t transfer_block::remaining() const
{
    // Data outside the own area (an adapter's buffers, a private copy made
    // writable) are as long as the spans say; the own area's as it is filled.
    const bool elsewhere = span_count > 0 && span_table[0].data != own_data();
    if (pkt.received_nbl || pkt.own_nbl || elsewhere) return pos < total_length ? uint32_t(total_length - pos) : 0;
    return pos < fill ? fill - pos : 0;
}

void transfer_block::recount_length()
{
    uint64_t sum = 0;
    for (uint64_t i = 0; i < span_count; ++i) sum += span_table[i].length;
    total_length = sum;
}

bool transfer_block::append(const void* bytes, uint32_t n)
{
    // Written as a subtraction because fill + n could overflow; fill never exceeds own_size. Spare
    // and rounding count as room, so a block made for 10 bytes takes 16.
    if (n > own_size - fill) return false;
    std::memcpy(own_data() + fill, bytes, n);
    fill += n;
    return true;
}

}  // namespace cl
