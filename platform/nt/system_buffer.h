// system_buffer.h: the bytes of a buffered I/O request's system buffer: a
// block whose bytes are left as they are when it grows; a large one takes
// memory only for the pages written into it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <utility>

namespace nt {

// The I/O manager copies the input in and the driver writes the output, so
// filling megabytes of reply room first would only cost time; the bytes are
// handled as one block (no work per byte, whatever the optimisation).
//
// A block of large_block bytes or more is mapped from the system apart from
// the heap: its pages take memory as they are first written (a reply's room
// that the driver leaves unused costs nothing, however large the caller
// declared it), and they go back to the system when the block is freed,
// whatever the heap keeps of its own. A guard page after it stops a write
// past its pages.
class system_buffer_bytes {
public:
    static constexpr size_t large_block = 256u << 10;

    system_buffer_bytes() = default;
    ~system_buffer_bytes() { release(bytes_, capacity_, mapped_); }
    system_buffer_bytes(const system_buffer_bytes& other) { assign(other.begin(), other.end()); }
    system_buffer_bytes& operator=(const system_buffer_bytes& other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    system_buffer_bytes(system_buffer_bytes&& other) noexcept
        : bytes_(std::exchange(other.bytes_, nullptr)), size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)), mapped_(std::exchange(other.mapped_, false))
    {
    }
    system_buffer_bytes& operator=(system_buffer_bytes&& other) noexcept
    {
        if (this != &other) {
            release(bytes_, capacity_, mapped_);
            bytes_ = std::exchange(other.bytes_, nullptr);
            size_ = std::exchange(other.size_, 0);
            capacity_ = std::exchange(other.capacity_, 0);
            mapped_ = std::exchange(other.mapped_, false);
        }
        return *this;
    }

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* data() noexcept { return bytes_; }
    const uint8_t* data() const noexcept { return bytes_; }
    uint8_t* begin() noexcept { return bytes_; }
    uint8_t* end() noexcept { return bytes_ + size_; }
    const uint8_t* begin() const noexcept { return bytes_; }
    const uint8_t* end() const noexcept { return bytes_ + size_; }
    uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }

    // Bytes past the old size are left as they are (a fresh mapped block's
    // are zero). Throws std::bad_alloc when no block can be had.
    void resize(size_t n)
    {
        if (n > capacity_) {
            bool mapped = false;
            uint8_t* grown = allocate(n, mapped);
            if (size_)
                std::memcpy(grown, bytes_, size_);
            release(bytes_, capacity_, mapped_);
            bytes_ = grown;
            capacity_ = n;
            mapped_ = mapped;
        }
        size_ = n;
    }
    void clear() noexcept { size_ = 0; }
    void assign(size_t n, uint8_t value)
    {
        size_ = 0;
        resize(n);
        if (n)
            std::memset(bytes_, value, n);
    }
    template <std::input_iterator It>
    void assign(It first, It last)
    {
        const size_t n = size_t(std::distance(first, last));
        size_ = 0;
        resize(n);
        std::copy(first, last, bytes_);
    }

private:
    // A block of n bytes: from the heap, or mapped (mapped set) from
    // large_block on.
    static uint8_t* allocate(size_t n, bool& mapped);
    static void release(uint8_t* p, size_t capacity, bool mapped) noexcept;

    uint8_t* bytes_ = nullptr;
    size_t size_ = 0;
    size_t capacity_ = 0;
    bool mapped_ = false;
};

}  // namespace nt
