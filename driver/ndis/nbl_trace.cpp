// nbl_trace.cpp: the buffer list dump and the ring of recent dumps.
#include "driver/ndis/nbl_trace.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/format/format.h"
#include "common/packet/dump.h"
#include "common/trace/tracer.h"
#include "driver/ndis/filter_callbacks.h"
#include "driver/ndis/filter_registration.h"
#include "platform/nt/spin_lock.h"

namespace {

// The lock guards entries and index together. index is the slot written next, so once the ring has
// filled it is also the oldest entry.
struct trace_ring {
    nt::spin_lock lock{};
    nbl_trace_entry entries[nbl_trace_ring_size];
    uint32_t index = 0;
};
trace_ring ring;

uint64_t word(const void* p) { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

// Prints n pointer-sized fields on one line, comma-separated. v is read for exactly n entries, so
// n must not exceed the length of the array passed.
void values(std::string& out, const char* name, void* const* v, uint32_t n)
{
    cl::format_append(out, "    %?: ", name);
    for (uint32_t i = 0; i < n; ++i)
        cl::format_append(out, i ? ", %x" : "%x", word(v[i]));
    out += "\n";
}

// The checksum-state word of a frame from its list's information.
uint32_t checksum_state(const ndis::net_buffer_list* nbl, int decode)
{
    // The result packs the IP state in bits 0-1, the transport state in bits 2-3, and in bit 4 a
    // mark for coalesced or large-send frames. On receive the states are 0 failed, 1 succeeded, 2
    // no verdict; on transmit they are 3 when the checksum is left to the adapter and 2 otherwise.
    uint32_t csum = ndis::info_u32(nbl, ndis::tcp_ip_checksum_info);
    if (decode > 0) {
        // Receive flags: bits 0-6 TCP/UDP/IP failed and succeeded.
        bool tcp_failed = csum & 0x1, udp_failed = csum & 0x2, ip_failed = csum & 0x4;
        bool tcp_ok = csum & 0x8, udp_ok = csum & 0x10, ip_ok = csum & 0x20;
        // Receive segment coalescing came with NDIS 6.30, so its information is read only from
        // that level on.
        bool coalesced = the_filter.ndis_630_or_later &&
                         (ndis::info_u32(nbl, ndis::tcp_recv_seg_coalesce_info) & 0xFFFF) >= 1;
        // The order of the tests matters: coalescing overrides the flags, and success wins over
        // failure. A csum of 0x28 (TCP and IP succeeded) gives ip 1 and transport 1, hence 0x5; a
        // coalesced frame gives 0x16 whatever its flags.
        uint32_t ip = coalesced ? 2 : ip_ok ? 1 : ip_failed ? 0 : 2;
        uint32_t transport = (coalesced || tcp_ok || udp_ok) ? 1 : (tcp_failed || udp_failed) ? 0 : 2;
        return ip | transport << 2 | (coalesced ? 0x10 : 0);
    }
    // Transmit flags: bit 0 IPv4, 1 IPv6, 2 TCP, 3 UDP, 4 IP header checksum.
    bool large_send = (ndis::info_u32(nbl, ndis::tcp_large_send_info) >> 20 & 0x3FF) != 0;
    // A large send is cut into segments below the driver, so both checksums count as left to the
    // adapter whatever csum says; the result is 0x1f.
    if (large_send)
        return 3 | 3 << 2 | 0x10;
    // The IPv4 and IPv6 bits play no part here. A csum of 0x15 (IPv4, TCP, IP header) gives 3 and
    // 3, hence 0xf.
    uint32_t ip = (csum & 0x10) ? 3 : 2;
    uint32_t transport = (csum & 0xC) ? 3 : 2;
    return ip | transport << 2;
}

void mdl_part(std::string& out, const ndis::net_buffer_list* nbl, const ndis::net_buffer* nb, int decode)
{
    // data_offset counts from the head of the chain, while the dump starts at current_mdl. The
    // walk turns it into an offset within that MDL and keeps k as the MDL's index in the full
    // chain: with data_offset 150 and a first MDL of 100 bytes, offset ends as 50 and k as 1. The
    // min keeps the unsigned offset from wrapping below zero.
    uint32_t k = 0;
    uint64_t offset = nb->data_offset;
    const ndis::mdl* m = nb->mdl_chain;
    while (m && m != nb->current_mdl) {
        offset -= std::min<uint64_t>(offset, m->byte_count);
        m = m->next;
        ++k;
    }
    // Without a buffer the MDL lines and hex dumps are still written; only the decoded frame is
    // left out.
    auto buffer = cl::dump_buffer_new();
    uint32_t captured = 0;
    // The offset applies to the first MDL alone; the step clears it, also after a continue. The
    // loop runs to the end of the chain, not to the end of the frame's data.
    for (; m; m = m->next, ++k, offset = 0) {
        cl::format_append(out,
                          "      MDL[%?] at %p: Size=%u MdlFlags=%#x Process=%p MappedSystemVa=%p StartVa=%#x "
                          "ByteCount=%u ByteOffset=%#x\n",
                          k, static_cast<const void*>(m), uint32_t(m->size), uint32_t(m->mdl_flags), m->process,
                          m->mapped_system_va, word(m->start_va), m->byte_count, m->byte_offset);
        // Only mapped memory is dumped; nothing is mapped for a trace.
        if (!(m->mdl_flags & (ndis::mdl_mapped_to_system_va | ndis::mdl_source_is_nonpaged_pool)) ||
            offset >= m->byte_count)
            continue;
        const uint8_t* bytes = static_cast<const uint8_t*>(m->mapped_system_va) + offset;
        size_t n = size_t(m->byte_count - offset);
        cl::hex_dump_lines(out, "        ", bytes, n, 0, true);
        if (buffer) {
            // The copy is cut to the room left in the buffer. Once that is full take is 0, and
            // later MDLs appear in the hex dump only.
            size_t take = std::min<size_t>(n, cl::dump_buffer::capacity - captured);
            std::memcpy(buffer->packet + captured, bytes, take);
            captured += uint32_t(take);
        }
    }
    if (!buffer)
        return;
    // The MDLs may hold more bytes than the frame, so what was gathered is cut to data_length
    // before decoding.
    buffer->captured = std::min<uint32_t>(captured, nb->data_length);
    buffer->checksum_state = checksum_state(nbl, decode);
    std::string text;
    cl::packet_dump(*buffer, text, 0x1d0 | (decode > 0 ? 1u : 0u), nullptr, nullptr);
    if (!text.empty())
        out += "      " + text;
}

}  // namespace

// Renders the whole chain that starts at first; a null first gives the heading line alone. No lock
// is taken, so the caller must keep the lists, buffers and MDLs in place until it returns.
std::string nbl_dump(const ndis::net_buffer_list* first, const char* name, int decode)
{
    std::string out = cl::format("nbl(%?) at %p:\n", name, static_cast<const void*>(first));
    uint32_t i = 0;
    for (const ndis::net_buffer_list* l = first; l; l = l->next, ++i) {
        cl::format_append(out, "  [%u] at %p: Context=%#x ParentNetBufferList=%#x NdisPoolHandle=%#x\n", i,
                          static_cast<const void*>(l), word(l->context), word(l->parent_net_buffer_list),
                          word(l->ndis_pool_handle));
        for (const ndis::net_buffer_list_context* c = l->context; c; c = c->next)
            cl::format_append(out, "    Context[%u] at %p: Size=%#x Offset=%#x ContextData=%#x\n", 0u,
                              static_cast<const void*>(c), uint32_t(c->size), uint32_t(c->offset),
                              word(c->context_data));
        values(out, "NdisReserved", l->ndis_reserved, 2);
        values(out, "ProtocolReserved", l->protocol_reserved, 4);
        values(out, "MiniportReserved", l->miniport_reserved, 2);
        cl::format_append(out, "    Scratch=%#x SourceHandle=%#x NblFlags=%#x ChildRefCount=%#x Flags=%#x Status=%#x\n",
                          word(l->scratch), word(l->source_handle), l->nbl_flags,
                          uint32_t(l->child_ref_count.load()), l->flags, uint32_t(ndis::value(l->nbl_status)));
        values(out, "NetBufferListInfo", l->net_buffer_list_info, 24);
        uint32_t j = 0;
        for (const ndis::net_buffer* nb = l->first_net_buffer; nb; nb = nb->next, ++j) {
            cl::format_append(out, "    nb[%u] at %p: ChecksumBias=%#x Reserved=%#x NdisPoolHandle=%#x\n", j,
                              static_cast<const void*>(nb), uint32_t(nb->checksum_bias), uint32_t(nb->reserved),
                              word(nb->ndis_pool_handle));
            values(out, "  NdisReserved", nb->ndis_reserved, 2);
            values(out, "  ProtocolReserved", nb->protocol_reserved, 6);
            values(out, "  MiniportReserved", nb->miniport_reserved, 4);
            if (const ndis::shared_memory_info* s = nb->shared_memory)
                cl::format_append(out, "    SharedMemoryInfo[%u] at %p: Flags=%#x Handle=%#x Offset=%#x Length=%u\n",
                                  0u, static_cast<const void*>(s), s->flags, word(s->handle), s->offset, s->length);
            cl::format_append(out, "      CurrentMdl=%p CMOffset=%#x DataLength=%u DataOffset=%#x\n",
                              static_cast<const void*>(nb->current_mdl), nb->current_mdl_offset, nb->data_length,
                              nb->data_offset);
            if (decode != 0)
                mdl_part(out, l, nb, decode);
        }
    }
    return out;
}

// Records at whatever level it is called; the lower bound on func_trace is the caller's to test.
void nbl_trace(cl::transfer_block* packet, const ndis::net_buffer_list* nbl, bool is_send)
{
    // The level is read once, so the choice of detail and the decision to trace agree even if the
    // setting changes meanwhile. Level 3 traces the text without MDLs; 4 and above add them.
    int32_t level = func_trace_level();
    int decode = level < 4 ? 0 : is_send ? -1 : 1;
    // Rendering is the long part and is done before the lock is taken.
    std::string text = nbl_dump(nbl, is_send ? "tx" : "rx", decode);
    nt::lock_queue_handle h;
    nt::acquire_in_stack_queued_spin_lock(&ring.lock, &h);
    nbl_trace_entry& e = ring.entries[ring.index];
    // The addresses are kept as marks to compare, not to follow: the list and packet may be gone
    // while the entry remains.
    e.nbl = nbl;
    e.packet = packet;
    e.is_send = is_send;
    // The swap leaves the slot's old text in the local string, which is freed on return, after the
    // lock is released.
    e.text.swap(text);
    ring.index = (ring.index + 1) % nbl_trace_ring_size;
    // Traced with the lock still held, because e refers to the slot itself and another thread
    // could replace its text after the release.
    if (level > 2)
        cl::trace_write(&cl::msg_tracer, e.text);
    nt::release_in_stack_queued_spin_lock(&h);
}

nbl_trace_entry nbl_trace_ring_entry(uint32_t slot)
{
    nt::lock_queue_handle h;
    nt::acquire_in_stack_queued_spin_lock(&ring.lock, &h);
    // The slot wraps, so 9 reads slot 1. The copy is made under the lock because a writer may be
    // swapping the text; a slot not yet written gives null pointers and an empty text.
    nbl_trace_entry e = ring.entries[slot % nbl_trace_ring_size];
    nt::release_in_stack_queued_spin_lock(&h);
    return e;
}

uint32_t nbl_trace_ring_index()
{
    nt::lock_queue_handle h;
    nt::acquire_in_stack_queued_spin_lock(&ring.lock, &h);
    // The newest entry sits just before this index, modulo the ring size: 0 means slot 7 once
    // something has been recorded. The value may be out of date on return.
    uint32_t i = ring.index;
    nt::release_in_stack_queued_spin_lock(&h);
    return i;
}
