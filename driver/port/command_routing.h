// command_routing.h: the road of a command from the control device to the
// code that answers it: the text-command request, a port's command lists on
// its serializer, the fixed order of a port's handlers, and the binary
// requests (hello record, connection table) of a port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/common/runtime.h"

namespace nt {
struct irp;
enum class status : int32_t;
}
class port_chain;

// Device I/O control code of the text-command request.
inline constexpr uint32_t ioctl_text_command = 0x80002018;

// How a reply is encoded; the text-command request always asks for UTF-16.
enum class reply_kind : uint8_t { utf16 = 0 };

// A text command for a port, from its hand-over until its worker (or the
// serializer's shutdown) completed the request; owns its copy of the text.
struct queued_text_command : rt::pool_object {
    std::u16string text;
    nt::irp* request = nullptr;
    reply_kind kind = reply_kind::utf16;
};

// Serves the text-command request at PASSIVE_LEVEL: answered at once
// (success) when no port exists, else handed to the port's chain and left
// pending until the reply has been copied.
nt::status text_command_ioctl(nt::irp* request);

// Takes a text command for a port's chain: refused at once while the chain
// shuts down, else queued on its serializer (or run directly without one).
// The request is completed exactly once, also when the serializer stops
// before the command ran.
void chain_text_command(port_chain& chain, std::u16string_view text, reply_kind kind, nt::irp* request);
// Runs on the serializer: answers, completes the request, frees the command.
void chain_text_command_worker(port_chain& chain, queued_text_command* command);
// The line a connection listing ends with when the reply buffer cut it.
inline constexpr std::u16string_view listing_cut_line = u"(listing cut: longer than the reply buffer)\n";
// Whether a command of the list is a connection listing ("cons" or
// "connections", after an optional port number and quiet mark).
bool lists_connections(std::u16string_view text);
// A connection listing longer than the buffer ends on its last whole line
// that fits, followed by the cut line; nothing when not even that fits.
void cut_on_whole_line(std::u16string& reply, size_t capacity_bytes);
// Runs every ";" separated command of the text, all answers in one reply.
void chain_run_command_list(port_chain& chain, std::u16string_view text, std::u16string& reply);
// One command through the port's handlers in their fixed order.
void chain_command_dispatch(port_chain& chain, std::u16string_view command, std::u16string& reply);
// Runs a command list on the chain directly and discards the answer; the
// text (NUL-terminated, from new[]) belongs to this call and is freed here.
void chain_text_command_inline(port_chain& chain, char16_t* text);

// Takes a binary command for a port: false while the chain shuts down (the
// caller then completes the request), true when it was queued or answered.
bool chain_bin_command(port_chain& chain, nt::irp* request);
// Runs on the serializer: builds the reply and completes the request.
void chain_bin_command_worker(port_chain& chain, nt::irp* request);
// The completion status of a reply writer's result: a byte count is
// success; 0 too small a buffer; -1 invalid parameter; -2 length mismatch;
// any other negative value unsuccessful.
nt::status bin_reply_status(int32_t result);
