// mem_block.h: memory blocks of the packet path: the reader interface that
// walks packet bytes span by span, a reader over one block, and the growable
// byte buffer that can start in a block its owner supplies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace cl {

// A contiguous piece of packet data handed out by a reader. Packet helpers
// write checksums in place, so the bytes are not const.
struct mem_span {
    uint8_t* data = nullptr;
    uint32_t length = 0;
};

// The reader interface: a 32-bit read position over data that may lie in
// several pieces. next_span hands out the next contiguous piece of at most
// max bytes at the position and moves past it; it never crosses a piece.
class mem_block_rd_base {
public:
    virtual void set_pos(uint32_t p) { pos = p; }
    virtual void skip(uint32_t n) { pos += n; }
    virtual void back(uint32_t n) { pos -= n; }
    virtual uint32_t remaining() const = 0;
    virtual mem_span next_span(uint32_t max) = 0;

    uint32_t position() const { return pos; }

protected:
    ~mem_block_rd_base() = default;   // owners destroy the concrete reader
    uint32_t pos = 0;
};

// Takes the next n bytes as one piece; null when fewer than n are contiguous
// at the position (the position has then moved past what was there).
uint8_t* read_exact(mem_block_rd_base& rd, uint32_t n);

// A reader over one block of bytes.
class mem_block_rd : public mem_block_rd_base {
public:
    mem_block_rd() = default;
    mem_block_rd(void* data, uint32_t length) : data(static_cast<uint8_t*>(data)), length(length) {}
    virtual ~mem_block_rd() = default;

    void reset(void* d, uint32_t n)
    {
        data = static_cast<uint8_t*>(d);
        length = n;
        pos = 0;
    }
    uint32_t remaining() const override { return pos < length ? length - pos : 0; }
    mem_span next_span(uint32_t max) override;

    uint8_t* block() const { return data; }
    uint32_t size() const { return length; }

private:
    uint8_t* data = nullptr;
    uint32_t length = 0;
};

// Every byte from the reader's position to the end; the position is the same
// afterwards.
std::string mem_block_to_string(mem_block_rd_base& rd);

// The interface of a growable byte buffer.
class mem_base {
public:
    virtual size_t size() const = 0;
    virtual bool reserve(size_t n) = 0;
    virtual bool resize(size_t n) = 0;
    virtual uint8_t* data() = 0;
    virtual bool write(const void* bytes, size_t count) = 0;
    virtual bool fill(uint8_t byte, size_t count) = 0;

protected:
    ~mem_base() = default;
};

// A byte buffer that may start in a block supplied by its owner (not owned)
// and moves into an owned block of exactly the needed size when it outgrows
// it. Growth is exact: owners that append in small pieces reserve ahead.
// The operations that grow answer false when memory is short and then leave
// the data as it was.
class tb_mem : public mem_base {
public:
    tb_mem() = default;
    tb_mem(void* initial, size_t initial_size) { set_initial_block(initial, initial_size); }
    virtual ~tb_mem();
    tb_mem(const tb_mem&) = delete;
    tb_mem& operator=(const tb_mem&) = delete;

    // Starts over in the given block (the owned block, if any, is freed).
    void set_initial_block(void* initial, size_t initial_size);

    size_t size() const override { return end - start; }
    // n counts from the start of the current block.
    bool reserve(size_t n) override;
    bool resize(size_t n) override;
    uint8_t* data() override { return block + start; }
    bool write(const void* bytes, size_t count) override;
    bool fill(uint8_t byte, size_t count) override;

    // Frees the owned block and returns to the initial block, empty.
    void release();
    size_t capacity() const { return on_initial ? initial_end - initial : owned_capacity; }
    bool on_initial_block() const { return on_initial; }

private:
    uint8_t* initial = nullptr;
    bool on_initial = true;
    uint8_t* block = nullptr;
    size_t start = 0;
    size_t end = 0;
    size_t owned_capacity = 0;
    uint8_t* initial_end = nullptr;
};

// A chain of buffers held by an owner that counts them.
struct tb_mem_node {
    tb_mem_node* next = nullptr;
    tb_mem mem;
};
struct tb_mem_chain {
    uint32_t* part_count = nullptr;
    tb_mem_node* first = nullptr;
};
// Sets the owner's part count to 0, frees every node and its buffer, then the
// chain object (allocated with new).
void tb_mem_list_free(tb_mem_chain* chain);

}  // namespace cl
