// service_store.cpp: the WLAN service's state in the machine root
// (ROOT/wlan/service), so that every process of the machine sees the same
// settings and the same started network: a length-prefixed binary record
// read and rewritten (through a new file and a rename) under an exclusive
// lock on ROOT/wlan/service.lock.
#include "platform/wlan/service_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <type_traits>

#include "platform/machine/root.h"

namespace wlan {

namespace {

// Keeps one service_state on disk between calls and between processes. A stored_state object spans
// one call: its constructor takes the file lock, reads the record, decodes it into the caller's
// state and keeps the encoded form; its destructor encodes the state again, replaces the record if
// the bytes differ, and lets the lock go. encode and decode walk the same fields in the same order
// with no names or tags between them, so a field added to one has to be added to the other at the
// same place, with record_version raised.
constexpr uint32_t record_version = 1;

std::filesystem::path store_dir() { return machine::root_path() / "wlan"; }

class writer {
public:
    template <typename T>
    void put(const T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        const auto* p = reinterpret_cast<const char*>(&value);
        out.append(p, sizeof value);
    }
    void put_text(const std::string& text)
    {
        put(uint32_t(text.size()));
        out += text;
    }
    template <typename T>
    void put_list(const std::vector<T>& list)
    {
        put(uint32_t(list.size()));
        for (const T& item : list) put(item);
    }
    std::string out;
};

class reader {
public:
    explicit reader(const std::string& data) : data(data) {}
    template <typename T>
    bool get(T& value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        // at never passes the end, so the subtraction cannot wrap below zero; a short record fails
        // here with the value and the position untouched.
        if (data.size() - at < sizeof value) return false;
        std::memcpy(&value, data.data() + at, sizeof value);
        at += sizeof value;
        return true;
    }
    bool get_text(std::string& text)
    {
        uint32_t n = 0;
        if (!get(n) || data.size() - at < n) return false;
        text.assign(data, at, n);
        at += n;
        return true;
    }
    template <typename T>
    bool get_list(std::vector<T>& list)
    {
        uint32_t n = 0;
        // The count is checked against the bytes left before the resize, so a damaged count cannot
        // ask for a huge list: with 10 bytes left and 4-byte items, a count of 3 is refused
        // because 10 / 4 gives 2.
        if (!get(n) || n > (data.size() - at) / sizeof(T)) return false;
        list.resize(n);
        for (T& item : list)
            if (!get(item)) return false;
        return true;
    }
    bool at_end() const { return at == data.size(); }

private:
    const std::string& data;
    size_t at = 0;
};

std::string encode(const service_state& s)
{
    writer w;
    w.put(record_version);
    w.put(s.running);
    w.put(s.supported);
    w.put(s.enabled);
    w.put(s.configured);
    w.put_text(s.ssid);
    w.put(s.max_peers);
    w.put_text(s.key);
    w.put(s.key_is_pass_phrase);
    w.put(s.started);
    w.put(s.started_at_ms);
    w.put(s.activation_ms);
    w.put(s.never_active);
    w.put(s.open_handles);
    w.put(s.starts);
    w.put(uint32_t(s.interfaces.size()));
    for (const sim_interface& i : s.interfaces) {
        w.put(i.info);
        w.put(i.capability_fails);
        w.put(i.capability);
        w.put(uint32_t(i.queries.size()));
        // The map yields its opcodes in ascending order, so equal queries encode to the same bytes
        // whatever order they were added in.
        for (const auto& [opcode, bytes] : i.queries) {
            w.put(opcode);
            w.put_list(bytes);
        }
        w.put(i.bss_list_fails);
        w.put_list(i.bss);
        w.put(i.available_list_fails);
        w.put_list(i.available);
    }
    return w.out;
}

bool decode(const std::string& data, service_state& s)
{
    reader r(data);
    uint32_t version = 0, interfaces = 0;
    if (!r.get(version) || version != record_version) return false;
    if (!r.get(s.running) || !r.get(s.supported) || !r.get(s.enabled) || !r.get(s.configured) ||
        !r.get_text(s.ssid) || !r.get(s.max_peers) || !r.get_text(s.key) || !r.get(s.key_is_pass_phrase) ||
        !r.get(s.started) || !r.get(s.started_at_ms) || !r.get(s.activation_ms) || !r.get(s.never_active) ||
        !r.get(s.open_handles) || !r.get(s.starts) || !r.get(interfaces))
        return false;
    s.interfaces.clear();
    for (uint32_t n = 0; n < interfaces; ++n) {
        sim_interface i;
        uint32_t queries = 0;
        if (!r.get(i.info) || !r.get(i.capability_fails) || !r.get(i.capability) || !r.get(queries)) return false;
        for (uint32_t q = 0; q < queries; ++q) {
            uint32_t opcode = 0;
            std::vector<uint8_t> bytes;
            if (!r.get(opcode) || !r.get_list(bytes)) return false;
            i.queries[opcode] = std::move(bytes);
        }
        if (!r.get(i.bss_list_fails) || !r.get_list(i.bss) || !r.get(i.available_list_fails) ||
            !r.get_list(i.available))
            return false;
        s.interfaces.push_back(std::move(i));
    }
    // Bytes left over mean a different layout, so such a record is refused as well.
    return r.at_end();
}

}  // namespace

stored_state::stored_state(service_state& state) : state(state)
{
    std::error_code ec;
    std::filesystem::create_directories(store_dir(), ec);
    fd = ::open((store_dir() / "service.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // The lock sits on a file of its own because the destructor's rename replaces the record's
    // file, and a lock on that would stay with the old one. The call waits while another process
    // holds the lock.
    if (fd >= 0) ::flock(fd, LOCK_EX);
    std::ifstream in(store_dir() / "service", std::ios::binary);
    const std::string data((std::istreambuf_iterator<char>(in)), {});
    // No record (or one that does not read): a fresh service.
    service_state loaded;
    // Decoding goes into a separate object, since decode may fail after it has filled some fields
    // and a half-read state must not reach the caller.
    if (!data.empty() && decode(data, loaded))
        state = std::move(loaded);
    else
        state = service_state();
    before = encode(state);
}

stored_state::~stored_state()
{
    const std::string after = encode(state);
    if (after != before) {
        const std::filesystem::path temp = store_dir() / "service.new";
        {
            // The inner block closes the stream, which flushes it, before the rename puts the new
            // file in the old one's place.
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out << after;
        }
        std::error_code ec;
        std::filesystem::rename(temp, store_dir() / "service", ec);
    }
    // Closing gives up the lock, so it comes after the rename; the next process then reads the new
    // record.
    if (fd >= 0) ::close(fd);
}

void forget_stored_state()
{
    std::error_code ec;
    std::filesystem::remove(store_dir() / "service", ec);
}

}  // namespace wlan
