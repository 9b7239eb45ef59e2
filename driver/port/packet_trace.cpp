// packet_trace.cpp: the port's packet traces to the packet dump: a frame's
// bytes gathered into a dump buffer, its checksum states taken from the
// packet record, rendered with the global dump options.
#include "driver/port/packet_trace.h"

#include <cstring>
#include <memory>

#include "common/packet/dump.h"
#include "common/trace/tracer.h"
#include "driver/control/global_settings.h"

namespace {

// Appends the reader's bytes from its position on; the position is kept.
void gather(cl::dump_buffer& b, cl::mem_block_rd_base& rd)
{
    const uint32_t saved = rd.position();
    while (b.captured < cl::dump_buffer::capacity) {
        cl::mem_span s = rd.next_span(cl::dump_buffer::capacity - b.captured);
        if (s.length == 0)
            break;
        std::memcpy(b.packet + b.captured, s.data, s.length);
        b.captured += uint32_t(s.length);
    }
    rd.set_pos(saved);
}

// The record's flags byte: its bits 1 to 4 are the buffer's checksum states
// (bits 0 to 3), its bit 0 the buffer's bit 4.
void take_checksum_states(cl::dump_buffer& b, uint8_t parsed_flags)
{
    b.checksum_state = (b.checksum_state & ~0x1Fu) | uint32_t(parsed_flags >> 1 & 0x0F) | uint32_t(parsed_flags & 1) << 4;
}

std::string render(cl::dump_buffer& b, uint8_t parsed_flags, uint32_t flags, const char* prefix)
{
    take_checksum_states(b, parsed_flags);
    const global_settings* g = the_global_settings();
    std::string text;
    cl::packet_dump(b, text, flags | (g ? g->dump_option_bits : 0) | cl::dump_empty_line | cl::dump_link_ethernet,
                    prefix, nullptr);
    return text;
}

}  // namespace

void trace_packet(cl::mem_block_rd_base& packet, uint32_t flags, const char* prefix, uint8_t parsed_flags)
{
    global_settings* g = the_global_settings();
    if (!g)
        return;
    std::unique_ptr<cl::dump_buffer> b = cl::dump_buffer_new();
    if (!b)
        return;
    const uint32_t saved = packet.position();
    packet.set_pos(0);
    gather(*b, packet);
    packet.set_pos(saved);
    if (!g->dump_arp && b->captured >= 14 && b->packet[12] == 0x08 && b->packet[13] == 0x06)
        return;
    cl::trace_write(&g->dump_list, render(*b, parsed_flags, flags, prefix));
}

std::string dump_frame(const uint8_t* ethernet, cl::mem_block_rd_base& rd, uint8_t parsed_flags, uint32_t flags,
                       const char* prefix)
{
    std::unique_ptr<cl::dump_buffer> b = cl::dump_buffer_new();
    if (!b)
        return {};
    std::memcpy(b->packet, ethernet, 14);
    b->captured = 14;
    gather(*b, rd);
    return render(*b, parsed_flags, flags, prefix);
}
