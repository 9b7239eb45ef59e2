// ping_driver.cpp: the tests' stand-in for the driver's side of the ping
// executive.
#include "dll/service/tests/ping_driver.h"

#include <cstring>

#include "platform/shared/memory.h"

namespace ping_test {

namespace {

constexpr uint32_t code_call = 0x80002000;
// The 8 bytes before the ring hold two 32-bit counts: written at offset 0, read at offset 4.
constexpr uint32_t block_size = velkond::ping_ring_size + 8;

}  // namespace

ping_driver::ping_driver(const std::filesystem::path& root, bool map_queue)
    : memory{static_cast<uint8_t*>(shared::allocate_shareable(block_size))}, block(memory.p), map(map_queue),
      server(root)
{
}

ping_driver::shareable::~shareable() { shared::free_shareable(p); }

// Answers one 88-byte request: op at 0, name at 4 in a field of 68 bytes, value at 72, aux at 80.
// Other control codes and shorter input are refused unrecorded; an op without a branch here is
// still recorded and succeeds.
nt::status ping_driver::call(nt::irp* r)
{
    if (r->control_code != code_call || r->input_length < 88)
        return nt::status::not_supported;
    uint8_t* b = r->system_buffer.data();
    named_call c;
    uint64_t value, aux;
    std::memcpy(&c.op, b, 4);
    // strnlen bounds the name to its field, so one that fills all 68 bytes needs no terminator.
    c.name.assign(reinterpret_cast<const char*>(b + 4), strnlen(reinterpret_cast<const char*>(b + 4), 68));
    std::memcpy(&value, b + 72, 8);
    std::memcpy(&aux, b + 80, 8);
    r->information = 88;
    std::lock_guard<std::mutex> g(lock);
    // The mapped address goes back to the caller in the value field. With map false the request
    // still succeeds, but the field returns as it came.
    if (c.op == 2 && c.name == "ping_q" && map) {
        shared::mdl* m = shared::allocate_mdl(block, block_size);
        uint64_t a = 0;
        shared::map_to_requester(m, r, &a);
        shared::free_mdl(m);
        std::memcpy(b + 72, &a, 8);
    } else if (c.op == 4) {
        // Keeping the referenced object lets set_event signal it later from a test's thread. A
        // handle that does not resolve adds no event, though the call is still recorded.
        std::shared_ptr<shared::event_object> e;
        if (shared::reference_event_by_handle(value, r, e) == nt::status::success)
            events.emplace_back(c.name, e);
    } else if (c.op == 7) {
        // Here value is an address in the caller's memory and aux the byte count. A failed copy
        // leaves bytes empty, which values() then passes over.
        c.bytes.assign(uint32_t(aux), 0);
        shared::caller_memory_scope scope(r, 88);
        if (!shared::copy_from_caller(value, uint32_t(aux), c.bytes.data()))
            c.bytes.clear();
    }
    seen.push_back(std::move(c));
    return nt::status::success;
}

// The write count runs on without wrapping at the ring's end; only the index is masked. With a
// count of 65534, four bytes land at ring offsets 65534, 65535, 0 and 1, and the count becomes
// 65538.
void ping_driver::put(const std::vector<uint8_t>& bytes, bool signal)
{
    {
        std::lock_guard<std::mutex> g(lock);
        uint32_t w;
        std::memcpy(&w, block, 4);
        for (size_t i = 0; i < bytes.size(); ++i)
            block[8 + ((w + i) & 0xFFFF)] = bytes[i];
        w += uint32_t(bytes.size());
        // Stored last and with release order, so a reader that acquires the new count also sees
        // the bytes it covers.
        __atomic_store_n(reinterpret_cast<uint32_t*>(block), w, __ATOMIC_RELEASE);
    }
    // The inner scope has ended by now: set_event takes the same non-recursive mutex and would
    // deadlock inside it.
    if (signal)
        set_event("ping_event");
}

// Sets each event registered under the name, whereas event_set reports on the first one only. An
// unknown name does nothing.
void ping_driver::set_event(const std::string& name)
{
    std::lock_guard<std::mutex> g(lock);
    for (auto& [n, e] : events)
        if (n == name)
            e->set();
}

bool ping_driver::event_set(const std::string& name)
{
    std::lock_guard<std::mutex> g(lock);
    for (auto& [n, e] : events)
        if (n == name)
            return e->is_set();
    return false;
}

uint32_t ping_driver::read_count() { return __atomic_load_n(reinterpret_cast<uint32_t*>(block + 4), __ATOMIC_ACQUIRE); }
uint32_t ping_driver::write_count() { return __atomic_load_n(reinterpret_cast<uint32_t*>(block), __ATOMIC_ACQUIRE); }

// Returns a copy, so callers can walk it without the lock while further requests are being
// recorded.
std::vector<named_call> ping_driver::calls()
{
    std::lock_guard<std::mutex> g(lock);
    return seen;
}

// Takes only two-byte payloads, low byte first: 34 12 gives 0x1234.
std::vector<uint16_t> ping_driver::values(const std::string& name)
{
    std::vector<uint16_t> out;
    for (const named_call& c : calls())
        if (c.op == 7 && c.name == name && c.bytes.size() == 2)
            out.push_back(uint16_t(c.bytes[0] | c.bytes[1] << 8));
    return out;
}

size_t ping_driver::count(uint32_t op, const std::string& name)
{
    size_t n = 0;
    for (const named_call& c : calls())
        n += c.op == op && c.name == name;
    return n;
}

// A length of 0 means the true size, header plus body; another value is written as given, so a
// test can state a length that disagrees with the bytes.
std::vector<uint8_t> record(uint8_t kind, const cl::dual_ip_adr& source, const cl::dual_ip_adr& destination,
                            uint16_t size_or_port, uint8_t ttl, const std::vector<uint8_t>& body, uint32_t length)
{
    velkond::ping_header h;
    h.magic = velkond::ping_record_magic;
    h.length = length ? length : uint32_t(velkond::ping_header_size + body.size());
    h.source = source;
    h.destination = destination;
    h.port_number = 1;
    h.size_or_port = size_or_port;
    h.ttl = ttl;
    h.kind = kind;
    std::vector<uint8_t> r(velkond::ping_header_size);
    velkond::write_ping_header(h, r.data());
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

// Lays out a network count, address and mask pairs, a target count and the targets. Counts go low
// byte first, addresses in octet order; one network and one target take 4 + 8 + 4 + 4 = 20 bytes.
std::vector<uint8_t> nm_body(const std::vector<std::pair<cl::ip_adr, cl::ip_adr>>& networks,
                             const std::vector<cl::ip_adr>& targets)
{
    std::vector<uint8_t> b;
    auto put32 = [&b](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
    };
    put32(uint32_t(networks.size()));
    for (const auto& [n, m] : networks) {
        b.insert(b.end(), n.b.begin(), n.b.end());
        b.insert(b.end(), m.b.begin(), m.b.end());
    }
    put32(uint32_t(targets.size()));
    for (const cl::ip_adr& t : targets)
        b.insert(b.end(), t.b.begin(), t.b.end());
    return b;
}

cl::dual_ip_adr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return cl::dual_ip_adr::from(cl::ip_adr{{a, b, c, d}}); }

}  // namespace ping_test
