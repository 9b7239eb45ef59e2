// lookaside.h: a lookaside list as a memory resource: blocks of one size
// that their users free are kept (up to a bound) and handed out again, so
// that the nodes of a set whose members come and go cost no heap block
// each. Not synchronised: its owner's lock guards it. Kept blocks are
// poisoned for the address sanitizer until they are handed out again.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <new>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define NT_LOOKASIDE_POISON 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NT_LOOKASIDE_POISON 1
#endif
#endif
#ifdef NT_LOOKASIDE_POISON
#include <sanitizer/asan_interface.h>
#endif

namespace nt {

class lookaside_resource final : public std::pmr::memory_resource {
public:
    // depth: blocks kept at most in each size class.
    explicit lookaside_resource(size_t depth = 1024) : depth(depth) {}
    ~lookaside_resource() override
    {
        for (size_t c = 0; c < classes; ++c)
            while (!lists[c].empty())
                ::operator delete(take(c));
    }
    lookaside_resource(const lookaside_resource&) = delete;
    lookaside_resource& operator=(const lookaside_resource&) = delete;

    // Blocks kept now, of every size.
    size_t kept() const
    {
        size_t n = 0;
        for (const std::vector<void*>& l : lists)
            n += l.size();
        return n;
    }

private:
    // Nodes are small: blocks up to 64 bytes are kept, by 16-byte class;
    // larger ones (a hash table's buckets) pass to the heap.
    static constexpr size_t granule = 16, classes = 4;

    // The class of a block, or classes when it is not kept.
    static size_t class_of(size_t bytes, size_t alignment)
    {
        if (alignment > alignof(std::max_align_t) || bytes == 0 || bytes > granule * classes)
            return classes;
        return (bytes - 1) / granule;
    }

    void* take(size_t c)
    {
        void* b = lists[c].back();
        lists[c].pop_back();
#ifdef NT_LOOKASIDE_POISON
        ASAN_UNPOISON_MEMORY_REGION(b, (c + 1) * granule);
#endif
        return b;
    }

    void* do_allocate(size_t bytes, size_t alignment) override
    {
        const size_t c = class_of(bytes, alignment);
        if (c < classes)
            return lists[c].empty() ? ::operator new((c + 1) * granule) : take(c);
        if (alignment > alignof(std::max_align_t))
            return ::operator new(bytes, std::align_val_t(alignment));
        return ::operator new(bytes);
    }

    void do_deallocate(void* p, size_t bytes, size_t alignment) override
    {
        const size_t c = class_of(bytes, alignment);
        if (c == classes && alignment > alignof(std::max_align_t)) {
            ::operator delete(p, std::align_val_t(alignment));
            return;
        }
        if (c == classes || lists[c].size() >= depth) {
            ::operator delete(p);
            return;
        }
        // The list of kept blocks lies outside them, so that a whole block
        // is poisoned and the leak checker still finds it.
        lists[c].push_back(p);
#ifdef NT_LOOKASIDE_POISON
        ASAN_POISON_MEMORY_REGION(p, (c + 1) * granule);
#endif
    }

    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    const size_t depth;
    std::vector<void*> lists[classes];
};

}  // namespace nt
