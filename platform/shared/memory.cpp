// memory.cpp: shareable blocks as memfd mappings in this process, found by
// address for their descriptors; a descriptor holds its own duplicate of the
// memfd, so a block freed meanwhile cannot pull memory from under a mapping.
#include "platform/shared/memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <new>

#include "platform/shared/protocol.h"

namespace shared {

struct mdl {
    int fd = -1;
    uint64_t offset = 0;
    uint32_t length = 0;
};

namespace {

struct block {
    int fd;
    size_t size;   // page-rounded
};

struct block_table {
    std::mutex lock;
    std::map<uintptr_t, block> blocks;   // by start address
    shareable_usage usage;
    memory_faults* faults = nullptr;
};
block_table& table()
{
    static block_table* t = new block_table;   // lives until exit: blocks may outlive static objects
    return *t;
}

size_t page_round(size_t bytes)
{
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    return (bytes + page - 1) / page * page;
}

thread_local const nt::irp* current_request = nullptr;
thread_local uint32_t current_fixed_length = 0;

}  // namespace

void* allocate_shareable(size_t bytes) noexcept
{
    block_table& t = table();
    {
        std::lock_guard<std::mutex> g(t.lock);
        if (t.faults && t.faults->fail_allocation(bytes))
            return nullptr;
    }
    if (bytes == 0 || bytes > (size_t(1) << 40))
        return nullptr;
    const size_t size = page_round(bytes);
    int fd = memfd_create("korvalune-share", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0)
        return nullptr;
    // User processes get this memfd read-write: sealed at its size, none of
    // them can shrink it under the driver's mapping (the driver's next touch
    // of a page past the end would be a SIGBUS that ends the kernel), grow
    // it, or add seals that would refuse the views of other processes.
    if (ftruncate(fd, off_t(size)) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        ::close(fd);
        return nullptr;
    }
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        ::close(fd);
        return nullptr;
    }
    std::lock_guard<std::mutex> g(t.lock);
    t.blocks[reinterpret_cast<uintptr_t>(p)] = {fd, size};
    ++t.usage.blocks;
    t.usage.bytes += size;
    return p;
}

void free_shareable(void* p) noexcept
{
    block_table& t = table();
    block b;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.blocks.find(reinterpret_cast<uintptr_t>(p));
        if (it == t.blocks.end())
            return;
        b = it->second;
        t.blocks.erase(it);
        --t.usage.blocks;
        t.usage.bytes -= b.size;
    }
    munmap(p, b.size);
    ::close(b.fd);
}

shareable_usage query_shareable_usage() noexcept
{
    block_table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    return t.usage;
}

memory_faults* set_memory_faults(memory_faults* faults) noexcept
{
    block_table& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    memory_faults* old = t.faults;
    t.faults = faults;
    return old;
}

mdl* allocate_mdl(const void* address, uint32_t length) noexcept
{
    if (!address || length == 0)
        return nullptr;
    const auto a = reinterpret_cast<uintptr_t>(address);
    block_table& t = table();
    int fd;
    uint64_t offset;
    {
        std::lock_guard<std::mutex> g(t.lock);
        auto it = t.blocks.upper_bound(a);
        if (it == t.blocks.begin())
            return nullptr;
        --it;
        offset = a - it->first;
        if (offset >= it->second.size || it->second.size - offset < length)
            return nullptr;
        fd = fcntl(it->second.fd, F_DUPFD_CLOEXEC, 0);
    }
    if (fd < 0)
        return nullptr;
    auto* m = new (std::nothrow) mdl{fd, offset, length};
    if (!m)
        ::close(fd);
    return m;
}

void free_mdl(mdl* m) noexcept
{
    if (!m)
        return;
    ::close(m->fd);
    delete m;
}

nt::status map_to_requester(const mdl* m, nt::irp* request, uint64_t* user_address) noexcept
{
    if (!m || !request || !user_address)
        return nt::status::invalid_parameter;
    {
        block_table& t = table();
        std::lock_guard<std::mutex> g(t.lock);
        if (t.faults && t.faults->fail_mapping(m->length))
            return nt::status::insufficient_resources;
    }
    int fd = fcntl(m->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nt::status::insufficient_resources;
    request->descriptors.push_back({fd, tag_memory_view});
    *user_address = m->offset;
    return nt::status::success;
}

void withdraw_views(nt::irp* request, size_t kept) noexcept
{
    if (!request)
        return;
    auto& ds = request->descriptors;
    for (size_t i = ds.size(); i > kept; --i) {
        if (ds[i - 1].tag == tag_memory_view) {
            ::close(ds[i - 1].fd);
            ds.erase(ds.begin() + ptrdiff_t(i - 1));
        }
    }
}

caller_memory_scope::caller_memory_scope(const nt::irp* request, uint32_t fixed_length) noexcept
    : previous_request(current_request), previous_length(current_fixed_length)
{
    current_request = request;
    current_fixed_length = fixed_length;
}

caller_memory_scope::~caller_memory_scope()
{
    current_request = previous_request;
    current_fixed_length = previous_length;
}

bool copy_from_caller(uint64_t address, uint32_t length, void* out) noexcept
{
    const nt::irp* r = current_request;
    if (!r || !out)
        return false;
    const uint64_t start = current_fixed_length;
    const uint64_t input = std::min<uint64_t>(r->input_length, r->system_buffer.size());
    if (input < start + sizeof(caller_bytes_header))
        return false;
    caller_bytes_header h;
    std::memcpy(&h, r->system_buffer.data() + start, sizeof h);
    const uint64_t carried = std::min<uint64_t>(h.length, input - start - sizeof h);
    // The range asked for must lie inside what the caller sent.
    if (address < h.address || address - h.address > carried || carried - (address - h.address) < length)
        return false;
    std::memcpy(out, r->system_buffer.data() + start + sizeof h + (address - h.address), length);
    return true;
}

}  // namespace shared
