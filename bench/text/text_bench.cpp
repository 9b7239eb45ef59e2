// text_bench.cpp: UTF-8 to UTF-16 (cl::from_utf8 against a plain decoding
// loop and the standard library's codecvt) and integer text (cl::uint_to_chars
// and cl::_i64toa against std::to_chars). The *_ratio rows report
// ours / theirs in the counter "ratio": below 1 means ours is faster.
#include <benchmark/benchmark.h>

#include <charconv>
#include <chrono>
#include <codecvt>
#include <locale>
#include <random>
#include <string>
#include <vector>

#include "bench/ratio.h"
#include "common/text/int_text.h"
#include "common/text/utf8.h"

namespace {

// About 64 KiB of text: ASCII only, or mixed with 2-, 3- and 4-byte sequences.
std::string sample_text(bool mixed)
{
    // The order matters: the first two words are pure ASCII, so an index of 0 or 1 keeps the text
    // ASCII. The last one is a surrogate pair, which becomes a single 4-byte sequence in UTF-8.
    const std::u16string words[] = {u"shaping ", u"rtt=42ms ", u"\u00E9t\u00E9 ", u"\u20AC12 ",
                                    u"\u4E2D\u6587 ", u"\xD83D\xDE00 "};
    // The fixed seed gives the benchmarks the same text for the same argument, so their rates can
    // be compared.
    std::mt19937 rnd(1);
    // The length is counted in UTF-16 units, so the mixed text takes more than 64 KiB once it is
    // UTF-8.
    std::u16string text;
    while (text.size() < 64 * 1024) text += words[mixed ? rnd() % 6 : rnd() % 2];
    return cl::to_utf8(text);
}

// The obvious decoder: no checks beyond the lead byte, one unit or a pair per sequence.
std::u16string plain_loop_decode(const std::string& s)
{
    std::u16string out;
    // Enough for any input, so the loop never reallocates: sequences of 1 to 3 bytes give one unit
    // and a 4-byte sequence gives two.
    out.reserve(s.size());
    // Read as unsigned, since a signed char from 0x80 up would sign-extend and pass the 0xF0 test
    // below.
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        uint32_t c = *p++;
        // The lead byte is already consumed, so end - p counts only the bytes after it. The length
        // tests keep a cut-off sequence from reading past the end.
        if (c >= 0xF0 && end - p >= 3) {
            c = (c & 0x07) << 18 | (p[0] & 0x3F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F);
            p += 3;
        } else if (c >= 0xE0 && end - p >= 2) {
            // For example E2 82 AC gives 0x2000 | 0x80 | 0x2C = 0x20AC, the euro sign.
            c = (c & 0x0F) << 12 | (p[0] & 0x3F) << 6 | (p[1] & 0x3F);
            p += 2;
        } else if (c >= 0xC0 && end - p >= 1) {
            c = (c & 0x1F) << 6 | (p[0] & 0x3F);
            p += 1;
        }
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600; its upper bits, 0x3D, make 0xD83D. The low ten bits,
            // 0x200, are the same before and after the subtraction and make 0xDE00.
            out.push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(char16_t(0xDC00 | (c & 0x3FF)));
        } else {
            out.push_back(char16_t(c));
        }
    }
    return out;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::u16string codecvt_decode(const std::string& s)
{
    // Static, so that only the first call pays for building the converter. It holds conversion
    // state and must not be shared by threads; from_bytes throws std::range_error on malformed
    // input.
    static std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t> convert;
    return convert.from_bytes(s);
}
#pragma GCC diagnostic pop

std::vector<uint64_t> sample_values()
{
    std::mt19937_64 rnd(2);
    std::vector<uint64_t> v(4096);
    // The shift stays within 0 to 63, as a shift by 64 would be undefined. Unshifted values would
    // nearly all have 19 or 20 digits.
    for (auto& x : v) x = rnd() >> (rnd() % 64);          // every length of decimal text
    return v;
}

void bm_utf8_from_utf8(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(cl::from_utf8(text));
    // Counts the UTF-8 bytes read, not the UTF-16 units produced, as the other two decoders do.
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void bm_utf8_plain_loop(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(plain_loop_decode(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void bm_utf8_codecvt(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(codecvt_decode(text));
    state.SetBytesProcessed(int64_t(state.iterations() * text.size()));
}

void bm_utf8_ratio_to_plain_loop(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0));
    // Our side comes first and the reference second; swapping them would invert the ratio. Both
    // time the allocation of the result too.
    bench::ratio(state, [&] { benchmark::DoNotOptimize(cl::from_utf8(text)); },
          [&] { benchmark::DoNotOptimize(plain_loop_decode(text)); });
}

void bm_utf8_ratio_to_codecvt(benchmark::State& state)
{
    const std::string text = sample_text(state.range(0));
    bench::ratio(state, [&] { benchmark::DoNotOptimize(cl::from_utf8(text)); },
          [&] { benchmark::DoNotOptimize(codecvt_decode(text)); });
}

void bm_int_uint_to_chars(benchmark::State& state)
{
    const auto values = sample_values();
    char buf[cl::int_text_size];
    for (auto _ : state)
        for (uint64_t v : values) benchmark::DoNotOptimize(cl::uint_to_chars(v, buf, 10));
    state.SetItemsProcessed(int64_t(state.iterations() * values.size()));
}

void bm_int_i64toa(benchmark::State& state)
{
    const auto values = sample_values();
    char buf[cl::int_text_size];
    // A value with its top bit set becomes negative here, which takes a shift of 0, so about one
    // value in 128.
    for (auto _ : state)
        for (uint64_t v : values) benchmark::DoNotOptimize(cl::_i64toa(int64_t(v), buf, 10));
    state.SetItemsProcessed(int64_t(state.iterations() * values.size()));
}

void bm_int_std_to_chars(benchmark::State& state)
{
    const auto values = sample_values();
    char buf[cl::int_text_size];
    for (auto _ : state)
        for (uint64_t v : values) benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v).ptr);
    state.SetItemsProcessed(int64_t(state.iterations() * values.size()));
}

void bm_int_ratio_to_std_to_chars(benchmark::State& state)
{
    const auto values = sample_values();
    // std::to_chars accepts bases 2 to 36 only, so a new Arg has to stay in that range.
    const unsigned radix = unsigned(state.range(0));
    char buf[cl::int_text_size];
    bench::ratio(state,
          [&] { for (uint64_t v : values) benchmark::DoNotOptimize(cl::uint_to_chars(v, buf, radix)); },
          [&] { for (uint64_t v : values) benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof buf, v, int(radix)).ptr); });
}

// Arg(0) runs the ASCII text and Arg(1) the mixed one.
BENCHMARK(bm_utf8_from_utf8)->Arg(0)->Arg(1);
BENCHMARK(bm_utf8_plain_loop)->Arg(0)->Arg(1);
BENCHMARK(bm_utf8_codecvt)->Arg(0)->Arg(1);
BENCHMARK(bm_utf8_ratio_to_plain_loop)->Arg(0)->Arg(1);
BENCHMARK(bm_utf8_ratio_to_codecvt)->Arg(0)->Arg(1);
BENCHMARK(bm_int_uint_to_chars);
BENCHMARK(bm_int_i64toa);
BENCHMARK(bm_int_std_to_chars);
// The largest 64-bit value takes 20, 16 and 13 digits in these bases.
BENCHMARK(bm_int_ratio_to_std_to_chars)->Arg(10)->Arg(16)->Arg(36);

}  // namespace

BENCHMARK_MAIN();
