// lang_bench.cpp: ML::get of one key among 1000 (marker removed, key
// converted, text copied and its variables expanded) against a lookup in a
// std::unordered_map of the same keys that copies the text, as a ratio.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "bench/ratio.h"
#include "common/format/format.h"
#include "common/lang/ml.h"

namespace {

void lookup_among_1000(benchmark::State& state)
{
    constexpr int count = 1000;
    cl::ML engine;
    engine.set_variable(u"%", u"%");
    engine.set_p_variable(u"Korvalune");
    std::unordered_map<std::u16string, std::u16string> map;
    std::vector<std::string> marked;
    std::vector<std::u16string> keys;
    for (int i = 0; i < count; ++i) {
        std::u16string key = cl::format(u"menu_item_%?", i);
        std::u16string text = cl::format(u"Text number %? of %p, with some length to it", i);
        engine.strings[key] = cl::ml_string{text, 0x409, false};
        map.emplace(key, text);
        marked.push_back(std::string(cl::ml_key_marker) + cl::format("menu_item_%?", i));
        keys.push_back(key);
    }
    // Each side takes every key in turn.
    size_t next_ours = 0, next_theirs = 0;
    bench::ratio(
        state,
        [&] {
            const std::string& k = marked[next_ours];
            next_ours = (next_ours + 1) % marked.size();
            return engine.get(k);
        },
        [&] {
            auto it = map.find(keys[next_theirs]);
            next_theirs = (next_theirs + 1) % keys.size();
            return it == map.end() ? std::u16string() : it->second;
        });
}
BENCHMARK(lookup_among_1000);

}  // namespace

BENCHMARK_MAIN();
