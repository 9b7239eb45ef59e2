// ndis_reader.h: the reader over a NET_BUFFER's data in its MDL chain, the
// hook through which MDLs are mapped on demand.
#pragma once

#include <cstdint>

#include "common/packet/mem_block.h"
#include "common/packet/transfer_block.h"
#include "platform/ndis/nbl.h"

// Finds the MDL holding byte skip of the chain (counted from offset bytes
// into the first MDL), maps it and returns its bytes from there to its end;
// skip then holds the distance of the requested byte from the address
// returned. {null, 0} when the chain ends first or a mapping fails.
struct ndis_piece {
    uint8_t* address = nullptr;
    uint64_t length = 0;
};
ndis_piece ndis_block_map_hook(ndis::mdl* first, uint32_t offset, uint64_t& skip);
using ndis_map_hook_fn = ndis_piece (*)(ndis::mdl*, uint32_t, uint64_t&);
// Installed by the filter's registration; the reader maps through it.
extern ndis_map_hook_fn ndis_map_hook;

namespace cl {

class ndis_mem_block final : public mem_block_rd_base {
public:
    explicit ndis_mem_block(const ndis::net_buffer* nb)
        : mdl(nb->current_mdl), mdl_offset(nb->current_mdl_offset), data_length(nb->data_length)
    {
    }
    void set_pos(uint32_t p) override;
    void skip(uint32_t n) override;
    void back(uint32_t n) override;
    uint32_t remaining() const override;
    // The bytes at the position, at most max and never past the end of the
    // current MDL; it does not stop at the data length (the last MDL may
    // hold more), so callers bound their reads with remaining.
    mem_span next_span(uint32_t max) override;

private:
    ndis::mdl* mdl;
    uint32_t mdl_offset;
    uint64_t data_length;
    uint8_t* piece = nullptr;   // mapped bytes that follow the position
    uint64_t piece_length = 0;
};

}  // namespace cl
