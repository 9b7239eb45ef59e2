// system_facts.cpp: the speed benchmark, registry directories and small texts.
#include "common/sysinfo/system_facts.h"

#include <x86intrin.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "common/format/format.h"
#include "common/strutil/path.h"
#include "common/sysinfo/system_registry.h"
#include "common/trace/tracer.h"
#include "platform/nt/irql.h"

namespace cl {
namespace {
// Gathers small facts about the machine and the product. The speed figure comes from timing
// repeated runs of prime_sieve with the time-stamp counter; cpu_speed_benchmark stores it in this
// atomic and cpu_speed_figure only reads it back, so the benchmark has to run first. The directory
// readers build a key path with brand_reg_path and share read_dir, which settles the closing
// backslash. Image checks all go through pe_nt_headers, so image_timestamp reads nothing until the
// headers are known to fit.
std::atomic<uint32_t> speed_figure{0};
constexpr uint32_t sieve_limit = 1500;

// Assembled byte by byte, so p needs no alignment; the caller must make sure that four bytes can
// be read.
uint32_t read_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Bytes that a usage field escapes besides controls and bytes from 0x7F up.
bool escaped(uint8_t b)
{
    // '$' and '+' are in the list because the encoder writes them itself; left plain, they could
    // not be told from an escape or a blank.
    switch (b) {
    case 0x22: case 0x24: case 0x25: case 0x26: case 0x27: case 0x2B: case 0x2C:
    case 0x5C: case 0x5E: case 0x60: case 0x7C:
        return true;
    default:
        return (b >= 0x3A && b <= 0x3F) || b < 0x21 || b > 0x7E;
    }
}

std::u16string product_key(const std::u16string& program_key)
{
    std::u16string path;
    brand_reg_path(path, program_key);
    return path;
}

bool read_dir(const std::u16string& program_key, const char16_t* value, std::u16string& out)
{
    // Cleared first because read_machine_string leaves out untouched when it fails;
    // read_program_data_dir relies on this to return an empty text.
    out.clear();
    if (!read_machine_string(product_key(program_key), value, out) || out.empty())
        return false;
    add_backslash(out);
    return true;
}
}  // namespace

void prime_sieve(uint32_t limit)
{
    std::unique_ptr<uint8_t[]> sieve(new uint8_t[size_t(limit) + 1]);
    std::memset(sieve.get(), 1, size_t(limit) + 1);
    sieve[0] = 0;
    // With limit 0 the array has one element, so sieve[1] must not be touched.
    if (limit >= 1)
        sieve[1] = 0;
    // Numbers above limit / 2 have no multiple in range. For limit 10, i runs from 2 to 5, and 4
    // is skipped because 2 has already cleared it.
    for (uint32_t i = 2; i <= limit / 2; ++i)
        if (sieve[i] && 2 * i <= limit)
            for (uint32_t m = 2 * i; m <= limit; m += i)
                sieve[m] = 0;
    asm volatile("" : : "r"(sieve.get()) : "memory");   // the work is not optimised away
}

uint32_t cpu_speed_benchmark()
{
    nt::kirql old = nt::raise_to_dispatch();
    uint64_t t0 = __rdtsc();
    prime_sieve(sieve_limit);
    uint64_t t = __rdtsc() - t0;
    // Sizes a pass to about 66,000,000 cycles, a fiftieth of 3.3e9: a sieve of 20,000 cycles gives
    // 3300 rounds. A t of 0 must not reach the division, and a very slow sieve still gets one
    // round.
    uint64_t rounds = t ? 3'300'000'000ULL / (t * 50) : 4'294'967'295ULL;
    rounds = rounds < 1 ? 1 : rounds > 4'294'967'295ULL ? 4'294'967'295ULL : rounds;
    uint64_t smallest = UINT64_MAX, last = 0;
    for (int round = 0; round < 5; ++round) {
        uint64_t a = __rdtsc();
        for (uint64_t i = 0; i < rounds; ++i)
            prime_sieve(sieve_limit);
        last = __rdtsc() - a;
        // Disturbances only add cycles, so the shortest of the five passes is nearest to the true
        // cost.
        if (last < smallest)
            smallest = last;
    }
    nt::lower_irql(old);
    uint32_t figure = 4'294'967'295u;
    if (last != 0 && smallest != 0) {
        // Multiplying before dividing keeps the precision. With 3300 rounds and a smallest pass of
        // 66,000,000 cycles the figure is 929; fewer cycles per sieve give a higher figure.
        int64_t scaled = int64_t(rounds) * 3'300'000'000'000LL / 177'520;
        figure = uint32_t(uint64_t(scaled) / smallest);
    }
    speed_figure = figure;
    trace_msg(format("tuops=%?, t=%?, rounds=%?\n", figure, last, rounds));
    return figure;
}

uint32_t cpu_speed_figure() { return speed_figure.load(); }

uint32_t cpu_mhz_from_registry()
{
    // Stays 0 when the read fails, since read_machine_dword writes only on success.
    uint32_t mhz = 0;
    read_machine_dword(u"HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", u"~MHz", mhz);
    return mhz;
}

std::string url_form_encode(const std::string& text)
{
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned so that 0xE4 splits into the indexes 14 and 4, giving "$e4".
    // The blank is tested before escaped(), which would claim it too.
    for (unsigned char b : text) {
        if (b == 0x20)
            out += '+';
        else if (escaped(b)) {
            out += '$';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        } else
            out += char(b);
    }
    return out;
}

std::u16string& brand_reg_path(std::u16string& out, const std::u16string& sub_key)
{
    // out is overwritten before sub_key is read, so the two must not be the same string.
    out = u"Software\\Tumo\\";
    out += sub_key;
    return out;
}

bool get_install_dir(const std::u16string& program_key, std::u16string& out)
{
    return read_dir(program_key, u"install_dir", out);
}

std::u16string& read_program_data_dir(std::u16string& out, const std::u16string& program_key)
{
    read_dir(program_key, u"program_data_dir", out);
    return out;
}

std::u16string& nt_status_text(std::u16string& out, uint32_t status, const std::u16string& prefix)
{
    out.clear();
    if (!prefix.empty())
        out = prefix + u": ";
    format_append(out, u"Error 0x%08x\n", status);
    return out;
}

const char16_t* nt_status_description(uint32_t status)
{
    struct described {
        uint32_t status;
        const char16_t* text;
    };
    // NT statuses and program error numbers can share the table because their values do not
    // overlap: the former start at 0xC0000000 here, the latter are small.
    static constexpr described table[] = {
        {0xC0000034, u"The file does not exist."},
        {0xC000000F, u"The file does not exist."},
        {0xC000003A, u"The folder of the file does not exist."},
        {0xC0000033, u"The file name is not valid."},
        {0xC0000039, u"The path is not valid."},
        {0xC0000022, u"Access to the file is denied."},
        {0xC0000043, u"The file is in use and cannot be shared."},
        {0xC00000BA, u"The name is a folder, not a file."},
        {2, u"The file does not exist."},
        {3, u"The folder of the file does not exist."},
        {5, u"Access to the file is denied."},
        {32, u"The file is in use and cannot be shared."},
        {123, u"The file name is not valid."},
    };
    for (const described& d : table)
        if (d.status == status)
            return d.text;
    return nullptr;
}

const uint8_t* pe_nt_headers(const uint8_t* base, size_t size)
{
    if (!base || size < 0x40 || base[0] != 'M' || base[1] != 'Z')
        return nullptr;
    // The 0x40 bytes checked above cover this field at 0x3C to 0x3F. With size 0x90 and offset
    // 0x80 only 16 bytes remain, fewer than the 24 needed, so the result is null.
    uint32_t offset = read_le32(base + 0x3C);
    // The signature and the file header behind it must lie inside the image.
    if (offset > size || size - offset < 24)
        return nullptr;
    const uint8_t* nt = base + offset;
    return nt[0] == 'P' && nt[1] == 'E' ? nt : nullptr;
}

uint32_t image_timestamp(const uint8_t* base, size_t size)
{
    const uint8_t* nt = pe_nt_headers(base, size);
    // The stamp follows the 4-byte signature and two 16-bit fields, hence offset 8, inside the 24
    // bytes already checked.
    return nt ? read_le32(nt + 8) : 0;
}

}  // namespace cl
