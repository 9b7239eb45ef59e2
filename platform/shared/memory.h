// memory.h: kernel memory that user processes may map, as the driver sees
// it: shareable blocks (zeroed, backed by a memfd), memory descriptors of a
// range inside one, and the mapping of that range into the process of a
// request (the process receives its own view with the reply).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/nt/io.h"
#include "platform/nt/status.h"

namespace shared {

// A block of at least `bytes` zeroed bytes that can be mapped into user
// processes; null when the system has no room (or a fault object says so).
void* allocate_shareable(size_t bytes) noexcept;
// Frees a block of allocate_shareable; views that user processes hold stay
// valid for them. A pointer that is no such block is ignored.
void free_shareable(void* block) noexcept;
// Blocks and bytes (page-rounded) held now, for tests.
struct shareable_usage {
    uint64_t blocks = 0;
    uint64_t bytes = 0;
};
shareable_usage query_shareable_usage() noexcept;

// Fault injection: asked before every allocation and every mapping; the
// defaults fail nothing.
struct memory_faults {
    virtual bool fail_allocation(size_t bytes) { return false; }
    virtual bool fail_mapping(uint32_t length) { return false; }
protected:
    ~memory_faults() = default;
};
// Installs a fault object (null: none); returns the previous one.
memory_faults* set_memory_faults(memory_faults* faults) noexcept;

// A memory descriptor: a range inside one shareable block, its pages locked
// (they always are here). It keeps the block's memory alive on its own.
struct mdl;
// Null when the range is empty or does not lie inside one shareable block:
// only such memory can be mapped into a user process.
mdl* allocate_mdl(const void* address, uint32_t length) noexcept;
void free_mdl(mdl* m) noexcept;

// Maps the range into the process that sent the request: the view goes to
// that process with the reply, and `user_address` receives the value the
// reply tells it (the user side adds the address of its own view of the
// block). A process maps one view per block however often it is handed one.
nt::status map_to_requester(const mdl* m, nt::irp* request, uint64_t* user_address) noexcept;
// Takes back the views handed with a request after its first `kept` ones,
// before the request completes (a mapping the driver undoes).
void withdraw_views(nt::irp* request, size_t kept) noexcept;

// The caller's memory a request carries (see caller_bytes_header): while a
// scope of this request is open on the thread, copy_from_caller copies the
// bytes that lay at [address, address + length) in the caller's address
// space; false when the request did not carry all of them.
class caller_memory_scope {
public:
    // `fixed_length`: the request's own block, which the caller's bytes follow.
    caller_memory_scope(const nt::irp* request, uint32_t fixed_length) noexcept;
    ~caller_memory_scope();
    caller_memory_scope(const caller_memory_scope&) = delete;
    caller_memory_scope& operator=(const caller_memory_scope&) = delete;

private:
    const nt::irp* previous_request;
    uint32_t previous_length;
};
bool copy_from_caller(uint64_t address, uint32_t length, void* out) noexcept;

}  // namespace shared
