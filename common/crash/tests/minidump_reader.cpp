// minidump_reader.cpp: the tests' minidump reader, bounds-checked at every
// read so that a broken file fails the test instead of the test program.
#include "common/crash/tests/minidump_reader.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace dump_test {
namespace {

// Loads a minidump into memory and unpacks the streams the tests need into plain lists.
// read_minidump keeps the whole file in out.bytes, checks the header, then follows the directory,
// whose entries give each stream's type, size and file offset. Field reads go through cursor,
// which refuses to leave the buffer and only refers to the bytes, so they must outlive it. The
// query methods later work on the same bytes and lists. When parsing fails, whatever was filled in
// before the error stays in the output.
class cursor {
public:
    explicit cursor(const std::string& b) : bytes(b) {}
    template <class T>
    bool read(uint64_t at, T& out) const
    {
        if (at + sizeof(T) > bytes.size())
            return false;
        // Copied rather than cast because fields may be unaligned: list entries begin 4 bytes into
        // their stream, yet hold 8-byte values.
        std::memcpy(&out, bytes.data() + at, sizeof(T));
        return true;
    }
    bool string_at(uint32_t rva, std::u16string& out) const
    {
        uint32_t length = 0;
        // The length prefix counts bytes, so an odd value cannot be UTF-16. A length of 10 gives 5
        // units and needs the file to reach rva + 14; the 64-bit sum cannot wrap.
        if (!read(rva, length) || length % 2 || uint64_t(rva) + 4 + length > bytes.size())
            return false;
        out.resize(length / 2);
        std::memcpy(out.data(), bytes.data() + rva + 4, length);
        return true;
    }
    const std::string& bytes;
};

}  // namespace

std::string narrow(const std::u16string& text)
{
    std::string out;
    // Works per UTF-16 unit, so a character stored as a surrogate pair becomes two question marks.
    for (char16_t c : text)
        out += c < 0x80 ? char(c) : '?';
    return out;
}

// The end of the range is exclusive: base + size is already outside. The returned pointer refers
// into the modules list and is valid only while that list is unchanged.
const dump_module* minidump::module_at(uint64_t address) const
{
    for (const dump_module& m : modules)
        if (address >= m.base && address < m.base + m.size)
            return &m;
    return nullptr;
}

bool minidump::memory_holds(const std::string& needle) const
{
    for (const dump_memory& m : memory) {
        if (uint64_t(m.rva) + m.size > bytes.size())
            continue;
        // Each range is searched separately, so text that runs from one range into the next is not
        // found.
        if (std::string_view(bytes.data() + m.rva, m.size).find(needle) != std::string_view::npos)
            return true;
    }
    return false;
}

uint64_t minidump::context_rip(uint32_t rva) const
{
    // Stays 0 when the context lies outside the file, as the result of the read is not reported.
    uint64_t rip = 0;
    cursor(bytes).read(uint64_t(rva) + 248, rip);
    return rip;
}

std::string read_minidump(const std::filesystem::path& path, minidump& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "cannot open " + path.string();
    // Read in one call: a full dump holds hundreds of megabytes, which a
    // character iterator takes tens of seconds over in a debug build.
    in.seekg(0, std::ios::end);
    // tellg gives -1 on failure; the clamp turns that into an empty buffer instead of an enormous
    // size.
    out.bytes.resize(size_t(std::max<std::streamoff>(in.tellg(), 0)));
    in.seekg(0);
    in.read(out.bytes.data(), std::streamsize(out.bytes.size()));
    // Cut to what was really read, because every later bounds check relies on this size.
    out.bytes.resize(size_t(in.gcount()));
    const cursor c(out.bytes);
    uint32_t signature = 0, version = 0, count = 0, directory = 0;
    if (!c.read(0, signature) || !c.read(4, version) || !c.read(8, count) || !c.read(12, directory) ||
        !c.read(24, out.flags))
        return "short header";
    if (signature != 0x504D444D || (version & 0xFFFF) != 0xA793)
        return "bad signature or version";
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type = 0, size = 0, rva = 0;
        // Entries are 12 bytes: with the directory at 32, entry 2 starts at 56, its size is at 60
        // and its rva at 64.
        const uint64_t at = uint64_t(directory) + 12 * i;
        if (!c.read(at, type) || !c.read(at + 4, size) || !c.read(at + 8, rva) || uint64_t(rva) + size > out.bytes.size())
            return "bad directory entry";
        // Recorded for every stream type, including those not unpacked below; a repeated type
        // keeps the last size.
        out.stream_sizes[type] = size;
        if (type == 7) {
            if (!c.read(rva, out.processor_architecture))
                return "short system info";
        } else if (type == 3) {
            uint32_t n = 0;
            // Two threads need 4 + 2 * 48 = 100 bytes. The directory check has already placed the
            // stream inside the file, so the reads in the loop need no checks of their own.
            if (!c.read(rva, n) || 4 + uint64_t(n) * 48 > size)
                return "bad thread list";
            for (uint32_t t = 0; t < n; ++t) {
                const uint64_t e = rva + 4 + uint64_t(t) * 48;
                dump_thread th;
                c.read(e, th.id);
                c.read(e + 24, th.stack_start);
                c.read(e + 32, th.stack_size);
                c.read(e + 40, th.context_size);
                c.read(e + 44, th.context_rva);
                out.threads.push_back(th);
            }
        } else if (type == 4) {
            uint32_t n = 0;
            if (!c.read(rva, n) || 4 + uint64_t(n) * 108 > size)
                return "bad module list";
            for (uint32_t m = 0; m < n; ++m) {
                const uint64_t e = rva + 4 + uint64_t(m) * 108;
                dump_module mod;
                uint32_t name_rva = 0;
                c.read(e, mod.base);
                c.read(e + 8, mod.size);
                c.read(e + 20, name_rva);
                c.read(e + 24, mod.version_signature);
                // The name is stored outside the module entry, so the list's size check does not
                // cover it.
                if (!c.string_at(name_rva, mod.name))
                    return "bad module name";
                out.modules.push_back(mod);
            }
        } else if (type == 6) {
            // The last field read below is 4 bytes at offset 164, which ends at 168.
            if (size < 168)
                return "short exception stream";
            out.has_exception = true;
            uint32_t params = 0;
            c.read(rva, out.exception_thread);
            c.read(rva + 8, out.exception_code);
            c.read(rva + 12, out.exception_flags);
            c.read(rva + 24, out.exception_address);
            c.read(rva + 32, params);
            // Fifteen values fill offsets 40 to 160; the cap keeps a bad count from running into
            // the fields after them.
            for (uint32_t p = 0; p < params && p < 15; ++p) {
                uint64_t v = 0;
                c.read(rva + 40 + 8 * p, v);
                out.exception_information.push_back(v);
            }
            c.read(rva + 164, out.exception_context_rva);
        } else if (type == 5) {
            uint32_t n = 0;
            if (!c.read(rva, n) || 4 + uint64_t(n) * 16 > size)
                return "bad memory list";
            for (uint32_t m = 0; m < n; ++m) {
                const uint64_t e = rva + 4 + uint64_t(m) * 16;
                dump_memory mem;
                c.read(e, mem.start);
                c.read(e + 8, mem.size);
                c.read(e + 12, mem.rva);
                // The range's contents lie elsewhere in the file and need their own check; ending
                // exactly at the end of the file is accepted.
                if (uint64_t(mem.rva) + mem.size > out.bytes.size())
                    return "memory range past the end";
                out.memory.push_back(mem);
            }
        }
    }
    return {};
}

}  // namespace dump_test
