// command_routing.cpp: text and binary requests of the control device, a
// port's command lists on its serializer and the order of its handlers.
#include "driver/port/command_routing.h"

#include <algorithm>
#include <cstring>

#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "common/trace/tracer.h"
#include "driver/common/serializer.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/measure/pinger.h"
#include "driver/measure/stat_keeper.h"
#include "driver/port/bin_replies.h"
#include "driver/port/ndis_client.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_table.h"
#include "driver/shaping/ts_net_talker.h"
#include "driver/shaping/ts_schedule.h"
#include "driver/shaping/ts_wlimit.h"
#include "driver/control/command_text.h"
#include "driver/control/global_commands.h"
#include "driver/control/global_settings.h"
#include "driver/port/port_commands.h"
#include "platform/nt/io.h"

namespace {
// Takes text and binary requests from the control device to a port's chain and completes each
// request with its reply. A text line goes to the port its leading number names, to the default
// port, or to the global commands when no port is found. Work for a chain is queued on its
// serializer, or run at once if it has none, and ends in a worker that completes the request or in
// an abandon routine that fails it. Each text command is offered to the chain's handlers in a
// fixed order until one answers.
constexpr const char* unhandled_reply = "unhandled command.  use 'kez help' for a help screen.\n";

// Binary request: the request type at byte 12 and, for the connection
// table, the selector at byte 16.
constexpr uint32_t bin_type_offset = 12;
// The worker also reads the byte after this one, so a table request must reach byte 20 before
// either is touched.
constexpr uint32_t bin_selector_offset = 16;
constexpr uint32_t bin_hello = 3;
constexpr uint32_t bin_connection_table = 5;

// Copies as much of the reply as the caller's buffer takes (possibly half a
// character) and completes the request with success.
void complete_with_reply(nt::irp* request, const std::u16string& reply)
{
    // Limited by both the length the caller stated and the real buffer size. A 5-character reply
    // is 10 bytes; with room for 7, three characters and half of the fourth are copied, and 7 is
    // reported.
    size_t bytes = std::min<size_t>(reply.size() * sizeof(char16_t), request->output_length);
    bytes = std::min(bytes, request->system_buffer.size());
    if (bytes)
        std::memcpy(request->system_buffer.data(), reply.data(), bytes);
    nt::complete_request(request, nt::status::success, bytes);
}

// The port number that may lead a command line: after white space, a run of
// ASCII letters and digits that starts with a digit; its value is that of
// the leading digits. -1 when there is none; the cursor then stands at the
// first non-blank character, else right behind the run.
int64_t read_port_number(std::u16string_view line, size_t& at)
{
    while (at < line.size() && (cl::char_class(line[at]) & cl::cc_space))
        ++at;
    if (at == line.size() || !(cl::char_class(line[at]) & cl::cc_digit))
        return -1;
    // "12ab pcnt" gives 12 with the cursor on the blank after "ab". A letter ends the number for
    // good, so "12a3" is 12 as well.
    int64_t number = 0;
    bool in_digits = true;
    for (; at < line.size() && (cl::char_class(line[at]) & cl::cc_alnum); ++at) {
        // Growth stops after the first value above UINT32_MAX, so the number stays below
        // 42,949,672,960 and cannot overflow 64 bits however many digits follow.
        in_digits = in_digits && (cl::char_class(line[at]) & cl::cc_digit);
        // Once past every chain number there can be, the number stops
        // growing: it matches no port, and the line goes to no port.
        if (in_digits && number <= UINT32_MAX)
            number = number * 10 + (line[at] - u'0');
    }
    return number;
}

// Stands in for the worker when the serializer drops a queued command. It must do both of the
// worker's closing duties, completing the request and deleting the command, or the caller would
// wait on and the memory would leak.
void text_command_abandon(void* data, uintptr_t argument)
{
    auto* command = reinterpret_cast<queued_text_command*>(argument);
    cl::trace_format(&cl::msg_tracer, "text command dropped: port %? shut down\n",
                     static_cast<port_chain*>(data)->number);
    nt::complete_request(command->request, nt::status::unsuccessful, 0);
    delete command;
}

void text_command_thunk(void* data, uintptr_t argument)
{
    chain_text_command_worker(*static_cast<port_chain*>(data), reinterpret_cast<queued_text_command*>(argument));
}

// No command object exists for binary requests; the argument is the request itself, so failing it
// is all there is to do.
void bin_command_abandon(void*, uintptr_t argument)
{
    nt::complete_request(reinterpret_cast<nt::irp*>(argument), nt::status::unsuccessful, 0);
}

void bin_command_thunk(void* data, uintptr_t argument)
{
    chain_bin_command_worker(*static_cast<port_chain*>(data), reinterpret_cast<nt::irp*>(argument));
}

// Copies the bytes because the offset need not be aligned for a 32-bit read. The caller checks
// that offset + 4 lies within the input.
uint32_t read_u32(const nt::system_buffer_bytes& buffer, uint32_t offset)
{
    uint32_t v = 0;
    std::memcpy(&v, buffer.data() + offset, sizeof v);
    return v;
}
}  // namespace

// Tells whether any command of the list is a connection listing, so that the worker knows to cut
// its reply on a line end. The word must match in full.
bool lists_connections(std::u16string_view text)
{
    bool found = false;
    for_each_command(text, [&](std::u16string_view command) {
        // Skips any mix of "@", blanks and digits in front of the word, so "@12 cons" is
        // recognized as "cons".
        size_t at = 0;
        while (at < command.size() && (command[at] == u'@' || (cl::char_class(command[at]) & cl::cc_space) ||
                                       (cl::char_class(command[at]) & cl::cc_digit)))
            ++at;
        size_t end = at;
        while (end < command.size() && !(cl::char_class(command[end]) & cl::cc_space))
            ++end;
        const std::u16string_view word = command.substr(at, end - at);
        found = found || word == u"cons" || word == u"connections";
    });
    return found;
}

// Shortens a reply that is too long to its last whole line that still leaves room for the cut
// line. The result never exceeds the capacity, so complete_with_reply does not split it.
void cut_on_whole_line(std::u16string& reply, size_t capacity_bytes)
{
    const size_t limit = capacity_bytes / sizeof(char16_t);
    if (reply.size() <= limit)
        return;
    // Not even the cut line fits, so the reply becomes empty instead of ending in part of a line.
    if (limit < listing_cut_line.size()) {
        reply.clear();
        return;
    }
    const size_t room = limit - listing_cut_line.size();
    // Without the test for zero room, room - 1 would wrap and the search would cover the whole
    // reply. With a limit of 100 and a cut line of 20 characters, room is 80; a line feed at index
    // 71 keeps 72 characters, for 92 in total.
    const size_t last = room ? reply.rfind(u'\n', room - 1) : std::u16string::npos;
    reply.resize(last == std::u16string::npos ? 0 : last + 1);
    reply += listing_cut_line;
}


nt::status text_command_ioctl(nt::irp* request)
{
    // Counts whole UTF-16 units, so an odd last byte is ignored. The line is copied out because
    // the reply is later written into the same system buffer.
    size_t units = std::min<size_t>(request->input_length, request->system_buffer.size()) / 2;
    std::u16string line(units, u'\0');
    if (units)
        std::memcpy(line.data(), request->system_buffer.data(), units * 2);

    size_t at = 0;
    int64_t number = read_port_number(line, at);
    std::u16string_view text = std::u16string_view(line).substr(at);
    // The text ends at the first null character, or at the end of the input if there is none; the
    // caller need not terminate it.
    text = text.substr(0, text.find(u'\0'));

    // A number reaches its port, open or closed, or none: only a line
    // without a number goes to the default port.
    cl::mutex_auto guard(&port_table.lock);
    // The range check comes before the cast, since 4294967296 would otherwise become port 0.
    ndis_client* port = number == -1 ? client_find_by_port(-1)
                        : number <= UINT32_MAX ? client_find_numbered(uint32_t(number))
                                               : nullptr;
    if (!port) {
        const bool closed = number != -1 && number <= UINT32_MAX && client_number_closed(uint32_t(number));
        // Released before any command runs, because global listings such as "ports" take this lock
        // themselves.
        guard.unlock();
        std::u16string reply;
        if (closed)
            reply = u"port is already closed.\n";
        else
            global_run_command_list(text, reply);
        complete_with_reply(request, reply);
        return nt::status::success;
    }
    // The reference is taken before the lock is dropped, so the port found stays held while its
    // chain is used. It is given back under the lock again.
    port->refs.fetch_add(1);
    guard.unlock();
    if (port->chain)
        chain_text_command(*port->chain, text, reply_kind::utf16, request);
    else
        nt::complete_request(request, nt::status::success, 0);
    guard.lock();
    client_release(port);
    guard.unlock();
    return nt::status::pending;
}

// Wraps the line and its request in a queued_text_command and hands it to the chain. From there
// the worker or the abandon routine owns both; the caller must not complete the request again.
void chain_text_command(port_chain& chain, std::u16string_view text, reply_kind kind, nt::irp* request)
{
    if (chain.shutting_down) {
        nt::complete_request(request, nt::status::unsuccessful, 0);
        return;
    }
    auto* command = new queued_text_command;
    if (!command) {
        cl::trace_error_sz("chain_text_command: out of memory\n");
        nt::complete_request(request, nt::status::insufficient_resources, 0);
        return;
    }
    // An owned copy, as the view points into the caller's line, which may be gone by the time the
    // serializer runs the command.
    command->text.assign(text);
    command->request = request;
    command->kind = kind;
    if (chain.serializer)
        cl::serializer_post_command(chain.serializer, cl::serializer_mode::queue_and_run, text_command_thunk, &chain,
                                    command, text_command_abandon);
    else
        chain_text_command_worker(chain, command);
}

// Runs the whole list into one reply and completes the request once. The command is deleted last,
// since its text and request are needed up to then.
void chain_text_command_worker(port_chain& chain, queued_text_command* command)
{
    std::u16string reply;
    chain_run_command_list(chain, command->text, reply);
    // The capacity is the same minimum that complete_with_reply applies. Other replies skip this
    // step and may be cut inside a line.
    if (lists_connections(command->text))
        cut_on_whole_line(reply, std::min<size_t>(command->request->output_length,
                                                  command->request->system_buffer.size()));
    complete_with_reply(command->request, reply);
    delete command;
}

void chain_run_command_list(port_chain& chain, std::u16string_view text, std::u16string& reply)
{
    for_each_command(text, [&](std::u16string_view command) { chain_command_dispatch(chain, command, reply); });
}

// Offers one command to the handlers and collects the answer in the reply. The scope supplies the
// cleaned text, the tracer and the quiet flag.
void chain_command_dispatch(port_chain& chain, std::u16string_view command, std::u16string& reply)
{
    command_scope scope(command, reply);
    if (!scope.quiet)
        cl::trace_format(&cl::msg_tracer, "kez command (%?): '%?'\n", chain.number, scope.traced);
    cl::tracer* out = scope.out();
    const char16_t* text = scope.text();
    if (scope.empty()) {
        cl::trace_write(out, empty_command_reply);
    } else {
        global_settings* settings = the_global_settings();
        // The chain of && stops at the first handler that answers, so the order decides who gets a
        // word that two of them know. A missing layer counts as having passed the command on.
        bool unhandled = port_commands(chain, text, out) == passed_on &&
                         (!chain.keeper || chain.keeper->command(text, out) == passed_on) &&
                         (!chain.pinger || chain.pinger->command(text, out) == passed_on) &&
                         (!chain.schedule || chain.schedule->command(text, out) == passed_on) &&
                         (!chain.analyze || chain.analyze->command(text, out) == passed_on) &&
                         (!chain.wlimit || chain.wlimit->command(text, out) == passed_on) &&
                         (!chain.net_talker || chain.net_talker->command(text, out) == passed_on) &&
                         (!settings || global_commands(*settings, text, out) == passed_on);
        // A handler may write text and still pass the command on, as "help" does, so the hint
        // appears only if the reply is empty too.
        if (unhandled && reply.empty() && !scope.quiet)
            cl::trace_write(out, unhandled_reply);
    }
    trim_leading_line_feeds(reply);
    // Ends the command's line in the trace file; the reply itself is left without the line feed.
    if (!scope.quiet && !reply.empty() && reply.back() != u'\n')
        scope.write_trace_file("\n");
}

// Runs a list with no request behind it, so the reply is discarded at the end. Takes ownership of
// the text, which must come from new[]; null is accepted and does nothing.
void chain_text_command_inline(port_chain& chain, char16_t* text)
{
    std::u16string reply;
    if (text)
        chain_run_command_list(chain, text, reply);
    delete[] text;
}

// False means the chain is shutting down and the request was not completed, so it remains the
// caller's. After true, the worker or the abandon routine completes it.
bool chain_bin_command(port_chain& chain, nt::irp* request)
{
    if (chain.shutting_down)
        return false;
    if (chain.serializer)
        cl::serializer_post_command(chain.serializer, cl::serializer_mode::queue_and_run, bin_command_thunk, &chain,
                                    request, bin_command_abandon);
    else
        chain_bin_command_worker(chain, request);
    return true;
}

void chain_bin_command_worker(port_chain& chain, nt::irp* request)
{
    int32_t length = int32_t(std::min<size_t>(request->output_length, INT32_MAX));
    auto& buffer = request->system_buffer;
    // Writers get a signed 32-bit length, so the size is first held to INT32_MAX and then to the
    // real buffer.
    length = int32_t(std::min<size_t>(size_t(length), buffer.size()));
    // The header was checked before the request came here; a request too
    // short to carry its type is refused all the same.
    uint32_t in = std::min<uint32_t>(request->input_length, uint32_t(buffer.size()));
    // The type takes bytes 12 to 15, so at least 16 bytes are needed. A shorter request gets type
    // 0, matches no branch and ends as invalid_parameter.
    uint32_t type = in >= bin_type_offset + 4 ? read_u32(buffer, bin_type_offset) : 0;
    nt::status status = nt::status::invalid_parameter;
    int32_t result = 0;
    if (type == bin_hello) {
        result = hello_reply(buffer.data(), length);
        status = bin_reply_status(result);
    } else if (type == bin_connection_table && in < bin_selector_offset + 4) {
        status = nt::status::info_length_mismatch;
    } else if (type == bin_connection_table) {
        // Both flags are read before the reply is written, because it goes into the same buffer
        // and would overwrite them.
        bool selector = buffer[bin_selector_offset] != 0;
        bool observer = buffer[bin_selector_offset + 1] & 1;   // bit 8 of the selection word
        uint32_t tx = chain.keeper ? chain.keeper->maxtxacked : 0;
        uint32_t rx = chain.keeper ? chain.keeper->maxrx : 0;
        result = connection_table_reply(buffer.data(), length, chain.analyze, tx, rx, selector, chain.number,
                                        client_next_active_port(chain.number), observer);
        status = bin_reply_status(result);
    }
    // A failed result may be negative, so the byte count is set to 0 for anything that is not a
    // real length.
    nt::complete_request(request, status, result > 0 ? uint64_t(result) : 0);
}

// Translates a writer's result: a positive byte count is success, 0 means the buffer was too
// small, and negative codes without a case of their own become unsuccessful.
nt::status bin_reply_status(int32_t result)
{
    if (result > 0)
        return nt::status::success;
    switch (result) {
    case 0:
        return nt::status::buffer_too_small;
    case -1:
        return nt::status::invalid_parameter;
    case -2:
        return nt::status::info_length_mismatch;
    default:
        return nt::status::unsuccessful;
    }
}
