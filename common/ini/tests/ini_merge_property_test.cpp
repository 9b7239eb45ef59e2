// ini_merge_property_test.cpp: random ini files and random changes of the
// cache: after the write-back's merge, the file loads back into what the
// cache holds (its lines and what lookups find, in short sections and in
// long ones that lookups reach through the key index), and a second round of
// changes on top does the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "common/ini/ini_cache.h"
#include "common/ini/ini_lines.h"
#include "common/strutil/edit.h"
#include "common/text/convert.h"

namespace {

using lines_t = std::vector<std::u16string>;

cl::ini_cache load(const lines_t& file)
{
    size_t pos = 0;
    std::vector<cl::ini_loaded_section> loaded;
    cl::ini_load_lines(
        [&](std::u16string& line) {
            if (pos >= file.size())
                return false;
            line = file[pos++];
            return true;
        },
        loaded);
    cl::ini_cache c;
    c.assign(loaded);
    return c;
}

lines_t merge(cl::ini_cache& c, const lines_t& file)
{
    cl::ini_section_list snapshot;
    c.take_snapshot(snapshot);
    size_t pos = 0;
    lines_t out;
    EXPECT_TRUE(cl::ini_merge_lines(
        [&](std::u16string& line) {
            if (pos >= file.size())
                return false;
            line = file[pos++];
            return true;
        },
        [&](std::u16string_view line) {
            out.emplace_back(line);
            return true;
        },
        snapshot, false));
    return out;
}

// What a reader sees: every section (names folded) with its lines, sorted,
// since new keys may take another place in the file than in the cache, and
// the value of each key as a lookup finds it ("k3?" for none). A nameless
// section without lines has no trace in the file and is left out.
std::vector<std::pair<std::u16string, lines_t>> view(const cl::ini_cache& c)
{
    std::vector<std::u16string> names;
    c.read_section_names(names);
    std::vector<std::pair<std::u16string, lines_t>> out;
    for (const std::u16string& name : names) {
        lines_t lines;
        c.read_section(name, lines, cl::ini_comment_lines | cl::ini_other_lines);
        std::sort(lines.begin(), lines.end());
        for (int k = 0; k < 30; ++k) {
            std::u16string key = u" K" + cl::to_wide(cl::cp_utf8, std::to_string(k)) + u" ", value;
            lines.push_back(c.read_string(name, key, value) ? key + u"=" + value : key + u"?");
        }
        if (name.empty() && lines.size() == 30 && lines.front().back() == u'?' &&
            std::all_of(lines.begin(), lines.end(), [](const std::u16string& l) { return l.back() == u'?'; }))
            continue;
        out.emplace_back(cl::to_lower_w(name), std::move(lines));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string text(const lines_t& lines)
{
    std::string out;
    for (const auto& l : lines) {
        for (char16_t u : l)
            out += char(u);
        out += '\n';
    }
    return out;
}

struct generator {
    std::mt19937 rng;
    int keys;   // the keys are k0, k1, ... below this
    explicit generator(uint32_t seed) : rng(seed), keys(seed % 4 == 0 ? 30 : 6) {}
    int pick(int n) { return int(rng() % uint32_t(n)); }
    std::u16string ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

    std::u16string section_name()
    {
        static const char* const names[] = {"", "a", "A", "b", "c", "dup"};
        return ascii(names[pick(6)]);
    }
    std::u16string key() { return ascii(std::string(pick(3) == 0 ? "K" : "k") + std::to_string(pick(keys))); }
    std::u16string value() { return ascii("v" + std::to_string(pick(4))); }

    // Lines of one section: key lines (each key once), comments, raw lines
    // and blanks.
    void body(lines_t& file, bool with_blanks)
    {
        std::vector<std::u16string> used;
        // Long sections now and then, so that lookups go through the index.
        for (int i = keys > 6 && pick(2) ? 10 + pick(30) : pick(5); i > 0; --i) {
            switch (pick(with_blanks ? 5 : 4)) {
            case 0:
            case 1: {
                std::u16string k = key();
                std::u16string folded = cl::to_lower_w(k);
                if (std::find(used.begin(), used.end(), folded) != used.end())
                    break;
                used.push_back(folded);
                file.push_back(pick(2) ? k + u"=" + value() : u"  " + k + u" = " + value());
                break;
            }
            case 2: file.push_back(u"; comment " + ascii(std::to_string(pick(9)))); break;
            case 3: file.push_back(u"raw line"); break;
            default: file.push_back(u""); break;
            }
        }
    }

    // Each section once (a later occurrence of a name is copied as it is and
    // never loaded); the nameless one above the first header or under a
    // "[]" header further down.
    lines_t file()
    {
        lines_t f;
        std::vector<std::u16string> seen;
        if (pick(2)) {
            body(f, true);   // lines above the first header: the nameless section
            if (!f.empty())
                seen.push_back(u"");
        }
        for (int i = pick(5); i > 0; --i) {
            std::u16string name = section_name();
            if (std::find(seen.begin(), seen.end(), cl::to_lower_w(name)) != seen.end())
                continue;
            seen.push_back(cl::to_lower_w(name));
            f.push_back(pick(4) ? u"[" + name + u"]" : u"[ " + name + u" ] tail");
            body(f, true);
        }
        return f;
    }

    void change(cl::ini_cache& c)
    {
        for (int i = pick(6); i > 0; --i) {
            std::u16string s = section_name();
            switch (pick(5)) {
            case 0:
            case 1: c.set_value(s, key(), value()); break;
            case 2: c.delete_key(s, key()); break;
            case 3: c.remove_section(s); break;
            default: {
                lines_t lines;
                body(lines, false);
                c.set_section(s, lines);
                break;
            }
            }
        }
    }
};

TEST(ini_merge_property, a_merged_file_loads_back_into_the_cache)
{
    for (uint32_t seed = 1; seed <= 2000; ++seed) {
        generator g(seed);
        lines_t file = g.file();
        cl::ini_cache c = load(file);
        for (int round = 0; round < 2; ++round) {
            g.change(c);
            lines_t merged = merge(c, file);
            cl::ini_cache again = load(merged);
            ASSERT_EQ(view(again), view(c)) << "seed " << seed << " round " << round << "\nfile:\n"
                                            << text(file) << "merged:\n" << text(merged);
            file = merged;
        }
    }
}

}  // namespace
