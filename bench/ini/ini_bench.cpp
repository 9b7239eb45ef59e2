// ini_bench.cpp: a cached ini lookup (lock, section and key found without
// regard to case) of one key among 1000 in a section, against a lookup in a
// std::unordered_map of the same keys, as a ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "bench/ratio.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"

namespace {

void cached_lookup_among_1000(benchmark::State& state)
{
    constexpr int count = 1000;
    cl::cached_ini ini;
    ini.timer = nullptr;
    std::unordered_map<std::u16string, std::u16string> map;
    std::vector<std::u16string> keys;
    for (int i = 0; i < count; ++i) {
        std::u16string key = cl::format(u"key_number_%?", i);
        std::u16string value = cl::format(u"%?", i * 7);
        ini.put_string(u"param", key, value, false);   // no file: the cache alone
        map.emplace(key, value);
        keys.push_back(key);
    }
    // Each side takes every key in turn, so the mean is over the whole section.
    size_t next_ours = 0, next_theirs = 0;
    std::u16string out;
    bench::ratio(
        state,
        [&] {
            const std::u16string& k = keys[next_ours];
            next_ours = (next_ours + 1) % keys.size();
            return ini.get_string(u"param", k, out);
        },
        [&] {
            auto it = map.find(keys[next_theirs]);
            next_theirs = (next_theirs + 1) % keys.size();
            return it != map.end();
        });
}
BENCHMARK(cached_lookup_among_1000);

}  // namespace

BENCHMARK_MAIN();
