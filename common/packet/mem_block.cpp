// mem_block.cpp: the single-block reader, reader helpers and the growable
// byte buffer.
#include "common/packet/mem_block.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

namespace cl {

uint8_t* read_exact(mem_block_rd_base& rd, uint32_t n)
{
    mem_span s = rd.next_span(n);
    // A request for 0 bytes gives null too, so callers with an optional part test its size first.
    return s.length == n && n != 0 ? s.data : nullptr;
}

mem_span mem_block_rd::next_span(uint32_t max)
{
    uint32_t n = std::min(max, remaining());
    // An empty span leaves the position alone and is the end signal mem_block_to_string waits for.
    if (n == 0) return {};
    mem_span s{data + pos, n};
    pos += n;
    return s;
}

std::string mem_block_to_string(mem_block_rd_base& rd)
{
    const uint32_t saved = rd.position();
    std::string out;
    out.reserve(rd.remaining());
    for (;;) {
        mem_span s = rd.next_span(std::numeric_limits<uint32_t>::max());
        if (s.length == 0) break;
        out.append(reinterpret_cast<const char*>(s.data), s.length);
    }
    rd.set_pos(saved);
    return out;
}

tb_mem::~tb_mem()
{
    if (!on_initial) ::operator delete(block);
}

void tb_mem::set_initial_block(void* initial_block, size_t initial_size)
{
    // Runs first, since it frees an owned block that the assignments below would lose.
    release();
    initial = static_cast<uint8_t*>(initial_block);
    initial_end = initial + initial_size;
    block = initial;
}

void tb_mem::release()
{
    if (!on_initial) ::operator delete(block);
    on_initial = true;
    block = initial;
    start = end = 0;
    owned_capacity = 0;
}

bool tb_mem::reserve(size_t n)
{
    if (on_initial ? size_t(initial_end - initial) >= n : owned_capacity >= n) return true;
    // The new block is filled before the old one goes, so a failed allocation leaves data and size
    // unchanged. The copy covers the bytes up to end, not the whole capacity.
    auto* fresh = static_cast<uint8_t*>(::operator new(n, std::nothrow));
    if (!fresh) return false;
    if (end != 0) std::memcpy(fresh, block, end);
    if (!on_initial) ::operator delete(block);
    block = fresh;
    owned_capacity = n;
    on_initial = false;
    return true;
}

bool tb_mem::resize(size_t n)
{
    // A smaller size keeps the block, and bytes gained by growing are not initialised.
    if (!reserve(start + n)) return false;
    end = start + n;
    return true;
}

bool tb_mem::write(const void* bytes, size_t count)
{
    // Leaves before memcpy, which must not get a null pointer even for 0 bytes.
    if (count == 0) return true;
    if (!reserve(end + count)) return false;
    std::memcpy(block + end, bytes, count);
    end += count;
    return true;
}

bool tb_mem::fill(uint8_t byte, size_t count)
{
    if (count == 0) return true;
    if (!reserve(end + count)) return false;
    std::memset(block + end, byte, count);
    end += count;
    return true;
}

void tb_mem_list_free(tb_mem_chain* chain)
{
    if (!chain) return;
    if (chain->part_count) *chain->part_count = 0;
    for (tb_mem_node* n = chain->first; n;) {
        // Read before the delete, which also runs the buffer's destructor and frees an owned
        // block.
        tb_mem_node* next = n->next;
        delete n;
        n = next;
    }
    delete chain;
}

}  // namespace cl
