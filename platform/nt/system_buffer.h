// system_buffer.h: the bytes of a buffered I/O request's system buffer: a
// plain heap block whose bytes are left as they are when it grows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>

namespace nt {

// The I/O manager copies the input in and the driver writes the output, so
// filling megabytes of reply room first would only cost time; the bytes are
// handled as one block (no work per byte, whatever the optimisation).
class system_buffer_bytes {
public:
    system_buffer_bytes() = default;
    system_buffer_bytes(const system_buffer_bytes& other) { assign(other.begin(), other.end()); }
    system_buffer_bytes& operator=(const system_buffer_bytes& other)
    {
        if (this != &other)
            assign(other.begin(), other.end());
        return *this;
    }
    system_buffer_bytes(system_buffer_bytes&&) noexcept = default;
    system_buffer_bytes& operator=(system_buffer_bytes&&) noexcept = default;

    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    uint8_t* data() noexcept { return bytes_.get(); }
    const uint8_t* data() const noexcept { return bytes_.get(); }
    uint8_t* begin() noexcept { return bytes_.get(); }
    uint8_t* end() noexcept { return bytes_.get() + size_; }
    const uint8_t* begin() const noexcept { return bytes_.get(); }
    const uint8_t* end() const noexcept { return bytes_.get() + size_; }
    uint8_t& operator[](size_t i) noexcept { return bytes_[i]; }
    const uint8_t& operator[](size_t i) const noexcept { return bytes_[i]; }

    // Bytes past the old size are left as the allocator gives them.
    void resize(size_t n)
    {
        if (n > capacity_) {
            std::unique_ptr<uint8_t[]> grown(new uint8_t[n]);
            if (size_)
                std::memcpy(grown.get(), bytes_.get(), size_);
            bytes_ = std::move(grown);
            capacity_ = n;
        }
        size_ = n;
    }
    void clear() noexcept { size_ = 0; }
    void assign(size_t n, uint8_t value)
    {
        size_ = 0;
        resize(n);
        if (n)
            std::memset(bytes_.get(), value, n);
    }
    template <std::input_iterator It>
    void assign(It first, It last)
    {
        const size_t n = size_t(std::distance(first, last));
        size_ = 0;
        resize(n);
        std::copy(first, last, bytes_.get());
    }

private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace nt
