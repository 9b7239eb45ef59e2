// ping_executive.cpp: the ping executive's start and stop, the reader of the
// shared queue "ping_q", the ICMP echo requests and the ICMP receive job.
#include "dll/service/ping_executive.h"

#include <cstring>
#include <new>

#include "common/packet/checksum.h"
#include "common/timer/global_timers.h"
#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "dll/service/service_globals.h"
#include "platform/win32/sysinfo/system_sources.h"

namespace velkond {

namespace {

// Links the driver's shared queue with the network. The driver sets an event, read_queue takes
// whole records from the ring, and dispatch turns each into an echo request, a neighbour search, a
// LAN block or a UDP ping. Echo requests and the neighbour search share one raw socket under
// raw_lock, and receive_icmp passes its answers to the running search. start must map the queue
// before its reader job is added, and the destructor stops the jobs before it closes what they
// use.
constexpr uint32_t echo_payload_max = 2020;
constexpr uint32_t icmp_buffer_size = 65595;
constexpr uint32_t net_talk_buffer_size = 65536;
constexpr uint32_t queue_block_size = ping_ring_size + 8;

// 74 characters in three lines, repeated through the echo payload.
constexpr char payload_text[] = "\nThis is a test ping of the line\nmeasurement. It carries\nnothing of note.\n";
static_assert(sizeof payload_text - 1 == 74);

// Fills in what stays the same in every request. Checksum and sequence number are left 0 here,
// because send_icmp writes them for each packet.
void build_echo_template(std::array<uint8_t, 2028>& t, uint8_t type, uint16_t identifier)
{
    t.fill(0);
    t[0] = type;
    std::memcpy(&t[4], &identifier, 2);   // host order, as the driver compares it
    for (size_t i = 8; i < t.size(); ++i)
        t[i] = uint8_t(payload_text[(i - 8) % 74]);
}

std::unique_ptr<ping_executive>& executive_slot()
{
    static std::unique_ptr<ping_executive> slot;
    return slot;
}

}  // namespace

// The identifier is the low 16 bits of the process id, so process 70000 uses 4464. Types 8 and 128
// are the echo requests of ICMP and ICMPv6.
ping_executive::ping_executive()
    : net_talk_buffer(net_talk_buffer_size), icmp_buffer(icmp_buffer_size),
      identifier(uint16_t(win::get_current_process_id()))
{
    build_echo_template(echo_v4, 8, identifier);
    build_echo_template(echo_v6, 128, identifier);
}

void ping_executive::send_u16(std::string_view name, uint16_t value)
{
    ku_block b;
    b.type = ku_data;
    // The block carries the address of the parameter itself, which is valid only until this method
    // returns.
    b.value = uint64_t(reinterpret_cast<uintptr_t>(&value));
    b.length = 2;
    the_driver().ku_call(name, b);
}

void ping_executive::start()
{
    if (started.exchange(true))
        return;
    last_source = {};
    ping_event.reset();
    icmp_event.reset();
    driver_handle& drv = the_driver();
    drv.register_event("ping_event", ping_event.handle());
    send_u16("ping_register", identifier);
    // A closed handle or a driver that mapped nothing gives 0: no queue is read then.
    const uint64_t address = drv.ku_call_value("ping_q", ping_ring_size);
    if (address != 0) {
        // The reader is set up before attached becomes true, since read_queue touches the ring
        // only while attached is set.
        reader.init(address, queue_block_size);
        attached = true;
    }
    result_event.reset();
    drv.register_event("event4", result_event.handle());
    cl::add_timer(&cl::fast_timer, &queue_job, [this] { read_queue(); }, ping_event, 0);
    cl::add_timer(&cl::fast_timer, &icmp_job, [this] { receive_icmp(); }, icmp_event, 0);
    // With 0 here, the first LAN record with a nonzero port opens the socket.
    net_talk_port = 0;
    pinger_v4.open(false);
    pinger_v6.open(true);
    send_u16("udp_register", 1);
    send_u16("udp_register6", 1);
}

ping_executive::~ping_executive()
{
    // Clearing the flag first makes a queue or ICMP job that starts now return at once. An
    // executive that was never started skips the whole release.
    if (started.exchange(false)) {
        cl::cancel_timer(&net_talk_job, true);
        cl::cancel_timer(&queue_job, true);
        cl::cancel_timer(&icmp_job, true);
        cl::cancel_timer(&pinger_v4.receive_job, true);
        cl::cancel_timer(&pinger_v6.receive_job, true);
        // The search goes after the jobs that use it and before the raw socket, because its own
        // timer step calls send_icmp, which would open that socket again.
        search.reset();
        {
            std::lock_guard<std::mutex> guard(raw_lock);
            if (raw.handle != winsock::invalid_socket) {
                raw.event_select(icmp_event, 0);
                raw.close();
            }
        }
        ku_block release;
        release.type = ku_release;
        the_driver().ku_call("ping_event", release);
        last_source = {};
        pinger_v4.socket.close();
        pinger_v6.socket.close();
        send_u16("udp_register", 0);
        send_u16("udp_register6", 0);
    }
    attached = false;
    net_talk_socket.close();
}

// Drops everything unread by moving the read index to the write index. Once the header can't be
// trusted, there is no way to find where the next record begins.
void ping_executive::empty_queue()
{
    std::lock_guard<std::mutex> guard(queue_lock);
    *reader.read_index = *reader.write_index;
}

void ping_executive::read_queue()
{
    if (!started)
        return;
    while (attached) {
        uint8_t head[ping_header_size];
        // The header is only looked at and stays in the ring, since its length counts the header
        // too. If a record of 68 bytes has only 60 written, the job returns and the next event
        // starts again at the same header.
        if (!reader.read(head, ping_header_size, true))
            return;
        const ping_header h = read_ping_header(head);
        if (!ping_header_sane(h)) {
            // A length beyond the ring could never complete: as lost as a wrong magic.
            cl::trace_write(&cl::msg_tracer, "ping_q desynchronized!\n");
            empty_queue();
            continue;
        }
        // Not complete yet: the driver sets the event again when it writes.
        if (uint32_t(*reader.write_index - *reader.read_index) < h.length)
            return;
        std::vector<uint8_t> record;
        bool ok = true;
        // Running out of memory costs the queued records but does not let the exception leave the
        // timer job.
        try {
            record.resize(h.length);
        } catch (const std::bad_alloc&) {
            ok = false;
        }
        if (!ok || !reader.read(record.data(), h.length, false) || !attached) {
            cl::trace_write(&cl::msg_tracer, "ping_q problem!\n");
            empty_queue();
            continue;
        }
        dispatch(h, record);
    }
}

void ping_executive::dispatch(const ping_header& h, const std::vector<uint8_t>& record)
{
    switch (h.kind) {
    case kind_icmp:
        send_icmp(h.source, h.destination, h.ttl, h.size_or_port);
        break;
    case kind_nm_search: {
        // The old search is ended before the new one is built. A plain assignment would destroy it
        // afterwards, and its finish could then reset the result event of the new search. A
        // request that can't be read leaves no search.
        search.reset();
        nm_request request;
        if (read_nm_request(record.data(), record.size(), request))
            search = std::make_unique<nm_search>(request, *this);
        break;
    }
    case kind_lan_peer:
        net_talk_send(*this, h, record);
        break;
    case kind_udp_ping:
        udp_ping_request(h);
        break;
    default:
        break;   // the driver's own kinds (5: burst calibration) mean nothing here
    }
}

void ping_executive::send_icmp(const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination, uint8_t ttl,
                               uint32_t payload_size)
{
    std::lock_guard<std::mutex> guard(raw_lock);
    const bool v4 = destination.is_ipv4();
    // The socket is bound to one source address, so another source needs a new socket. It is
    // detached from the event before it is closed.
    if (raw.handle != winsock::invalid_socket && last_source != source) {
        raw.event_select(icmp_event, 0);
        raw.close();
    }
    if (raw.handle == winsock::invalid_socket) {
        raw.create(v4 ? winsock::af_inet : winsock::af_inet6, winsock::sock_raw,
                   uint8_t(v4 ? winsock::ipproto_icmp : winsock::ipproto_icmpv6));
        raw.event_select(icmp_event, uint32_t(winsock::fd_read));
        const bool bound = source.is_ipv4() ? raw.bind_v4(source.ipv4(), 0) : raw.bind_v6(cl::ipv6_adr{source.b}, 0);
        last_source = source;
        // After a failed bind the socket is closed, so the next call creates one again even for
        // the same source.
        if (!bound) {
            raw.close();
            return;
        }
    }
    raw.set_ttl(ttl);
    raw.set_dont_fragment(true);
    // The length is the 8 header bytes plus the payload, cut to fit the template: a payload of 0
    // gives 8, one of 3000 gives 2028.
    const uint32_t length = 8 + std::min(payload_size, echo_payload_max);
    std::array<uint8_t, 2028>& m = v4 ? echo_v4 : echo_v6;
    // Empty requests, which the neighbour search sends, are numbered apart from those with a
    // payload. Both counters wrap from 65535 to 0.
    uint16_t& counter = payload_size == 0 ? sequence_empty : sequence_payload;
    std::memcpy(&m[6], &counter, 2);
    ++counter;
    // The template still holds the checksum of the last packet, which must not enter the new sum.
    m[2] = m[3] = 0;
    uint32_t sum = 0;
    // The ICMPv6 checksum also covers a pseudo header of both addresses, the length and the next
    // header 58. Two length bytes are enough: 2028 is stored as 7 and 236.
    if (!v4) {
        uint8_t pseudo[40] = {};
        std::memcpy(pseudo, source.b.data(), 16);
        std::memcpy(pseudo + 16, destination.b.data(), 16);
        pseudo[34] = uint8_t(length >> 8);
        pseudo[35] = uint8_t(length);
        pseudo[39] = 58;
        sum = cl::inet_checksum_add(0, pseudo, sizeof pseudo);
    }
    const uint16_t checksum = cl::inet_checksum(sum, m.data(), length);
    std::memcpy(&m[2], &checksum, 2);
    const int sent = raw.send_to(m.data(), int(length), destination, 0, 0);
    // A failed or short send drops the socket, and the next call opens a new one. A packet over
    // 1400 bytes that is too big for the path is no fault of the socket, since fragmenting is
    // forbidden, so the socket is kept.
    if (sent < int(length) && !(length > 1400 && raw.last_error == winsock::wsaemsgsize)) {
        raw.event_select(icmp_event, 0);
        raw.close();
    }
}

void ping_executive::receive_icmp()
{
    if (!started)
        return;
    // Reads until nothing is left, even without a search, so that old answers don't pile up. The
    // lock is held for one read at a time, which lets send_icmp in between datagrams and keeps it
    // free while the search handles an answer.
    for (;;) {
        int n;
        {
            std::lock_guard<std::mutex> guard(raw_lock);
            if (raw.handle == winsock::invalid_socket)
                return;
            cl::dual_ip_adr sender;
            n = raw.recv_from(icmp_buffer.data(), int(icmp_buffer.size()), sender, 0);
        }
        if (n <= 0)
            return;
        icmp_answer a;
        if (search && read_icmp_answer(icmp_buffer.data(), size_t(n), a))
            search->answer(a);
    }
}

void winsock_startup()
{
    winsock::wsadata data{};
    // The low byte is the major version, so 0x0102 asks for 2.1; the trace below splits the
    // numbers the same way.
    const int error = winsock::wsa_startup(0x0102, &data);
    if (error != 0)
        cl::trace_format(&cl::msg_tracer, "WSAStartup error %?\n", error);
    cl::trace_format(&cl::msg_tracer, "Winsock v%?.%? found, supports v%?.%?\n", data.version & 0xFF,
                     data.version >> 8, data.high_version & 0xFF, data.high_version >> 8);
}

void start_ping_executive()
{
    std::unique_ptr<ping_executive>& slot = executive_slot();
    // A second call keeps the existing executive, and its start then returns without doing
    // anything.
    if (!slot)
        slot = std::make_unique<ping_executive>();
    slot->start();
}

// Destroying the object is the stop: the destructor ends the jobs, and a later start builds a
// fresh executive.
void stop_ping_executive() { executive_slot().reset(); }

// The slot keeps ownership. The pointer is null before the first start and after a stop, and must
// not be kept across a stop.
ping_executive* current_ping_executive() { return executive_slot().get(); }

}  // namespace velkond
