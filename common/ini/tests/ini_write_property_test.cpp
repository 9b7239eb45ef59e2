// ini_write_property_test.cpp: random section names, keys and values,
// blanks, brackets, '=', ';', line breaks, NUL, U+FEFF and characters beyond
// ASCII among them, written through both kinds of ini file into a file on
// disk: a write that is accepted reads back exactly through a fresh object
// (the value as the reader reads values: without blanks at its ends, the
// others spaces) and the writing cache, together with everything accepted
// before; a write that is refused leaves the file's bytes as they were.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "common/ini/cached_ini.h"
#include "common/ini/tests/root_file.h"
#include "common/strutil/edit.h"
#include "platform/machine/test_root.h"

// A namespace of its own: the test build joins this file with the other
// tests of the folder into one translation unit.
namespace write_property {

const std::u16string ini_path = u"C:\\ProgramData\\Korvalune\\random.ini";

std::string file_bytes()
{
    return ini_test::read_bytes(ini_path);
}

// A name as lookups compare it: trimmed, ASCII letters folded.
std::u16string folded(std::u16string_view name)
{
    std::u16string s(name);
    cl::trim_w(s);
    for (char16_t& c : s)
        if (c >= u'A' && c <= u'Z')
            c = char16_t(c + 32);
    return s;
}

// A value as the reader reads one.
std::u16string as_read(std::u16string_view value)
{
    std::u16string v(value);
    cl::trim_w(v);
    for (char16_t& c : v)
        if (cl::is_blank(c))
            c = u' ';
    return v;
}

std::string shown(std::u16string_view text)
{
    std::string out;
    for (char16_t c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += char(c);
        } else {
            char hex[12];
            std::snprintf(hex, sizeof hex, "\\u%04x", unsigned(c));
            out += hex;
        }
    }
    return out;
}

struct generator {
    std::mt19937 rng;
    explicit generator(uint32_t seed) : rng(seed) {}
    uint32_t pick(uint32_t n) { return rng() % n; }

    // Mostly a few plain characters, so that names meet again; now and then
    // what the line grammar reads in its own way.
    std::u16string text()
    {
        static const char16_t plain[] = u"abcAB12";
        static const char16_t special[] = {u' ', u'\t', u'\v', u'\f', u'=', u'[', u']', u';', u'\r', u'\n',
                                           u'\0', 0xFEFF, u'#', u'"'};
        // Some beyond the ANSI code page, and halves of a pair alone.
        static const char16_t wide[] = {0xE9, 0x20AC, 0x416, 0x4E2D, 0xD83D, 0xDE00};
        std::u16string s;
        for (uint32_t n = pick(5); n > 0; --n) {
            const uint32_t kind = pick(10);
            if (kind < 7)
                s += plain[pick(7)];
            else if (kind < 9)
                s += special[pick(sizeof special / sizeof special[0])];
            else if (pick(4))
                s += wide[pick(sizeof wide / sizeof wide[0])];
            else
                s += u"\xD83D\xDE00";   // a pair that makes one character
        }
        return s;
    }
};

using model = std::map<std::pair<std::u16string, std::u16string>, std::u16string>;

// Writes a run makes: each replaces the file through a temporary file that
// goes to the disk first, so they are not cheap.
constexpr uint32_t steps = 160;

// Writes random entries through one object and checks them through fresh
// objects of the same kind (a cache reads what the file holds at its load).
template <class make_t>
void run(uint32_t seed, bool utf8, bool cached, make_t make)
{
    generator g(seed);
    std::filesystem::create_directories(ini_test::host_path(ini_path).parent_path());
    model written;
    std::unique_ptr<cl::ini_file> ini = make();
    uint32_t accepted = 0, refused = 0;
    auto check_all = [&](const char* when, uint32_t step) {
        std::unique_ptr<cl::ini_file> fresh = make();
        for (const auto& [names, value] : written) {
            std::u16string got;
            ASSERT_TRUE(fresh->get_string(names.first, names.second, got))
                << when << " step " << step << ": [" << shown(names.first) << "] " << shown(names.second);
            ASSERT_EQ(got, value) << when << " step " << step << ": [" << shown(names.first) << "] "
                                  << shown(names.second);
        }
    };
    for (uint32_t step = 0; step < steps; ++step) {
        const std::string before = file_bytes();
        const std::u16string section = g.text(), key = g.text();
        if (g.pick(8) == 0 && !written.empty()) {
            // A key written before goes again.
            auto it = written.begin();
            std::advance(it, g.pick(uint32_t(written.size())));
            const auto names = it->first;
            ASSERT_TRUE(ini->delete_key(names.first, names.second));
            ASSERT_TRUE(ini->flush());
            written.erase(names);
            std::u16string got;
            EXPECT_FALSE(make()->get_string(names.first, names.second, got))
                << "step " << step << ": [" << shown(names.first) << "] " << shown(names.second);
            continue;
        }
        const std::u16string value = g.text();
        const bool done = ini->put_string(section, key, value, false);
        ASSERT_TRUE(ini->flush());
        const std::string context =
            "seed " + std::to_string(seed) + " step " + std::to_string(step) + ": [" + shown(section) + "] " +
            shown(key) + "=" + shown(value);
        if (!done) {
            ++refused;
            ASSERT_EQ(file_bytes(), before) << "refused, yet changed: " << context;
            continue;
        }
        ++accepted;
        written[{folded(section), folded(key)}] = as_read(value);
        std::u16string got;
        ASSERT_TRUE(make()->get_string(section, key, got)) << "accepted, not found: " << context;
        ASSERT_EQ(got, as_read(value)) << "accepted, read back otherwise: " << context;
        if (cached) {
            ASSERT_TRUE(ini->get_string(section, key, got)) << context;
            ASSERT_EQ(got, value) << context;   // the cache holds it as given
        }
        if (step % 40 == 39)
            ASSERT_NO_FATAL_FAILURE(check_all("all", step));
    }
    ASSERT_NO_FATAL_FAILURE(check_all("at the end", steps));
    // Both outcomes came up often: the names are not all refused, nor all
    // plain.
    EXPECT_GT(accepted, steps / 8) << "seed " << seed;
    EXPECT_GT(refused, steps / 8) << "seed " << seed;
}

}  // namespace write_property

using write_property::run;

TEST(ini_write_property, accepted_writes_read_back_exactly_and_refused_ones_leave_the_file)
{
    for (const bool utf8 : {true, false}) {
        for (uint32_t seed = 1; seed <= 2; ++seed) {
            SCOPED_TRACE((utf8 ? "UTF-8, seed " : "ANSI, seed ") + std::to_string(seed));
            {
                machine::test_root root;
                ASSERT_NO_FATAL_FAILURE(run(seed, utf8, false, [&] {
                    auto f = std::make_unique<cl::ini_file>();
                    f->set_file(write_property::ini_path, utf8);
                    return f;
                }));
            }
            {
                machine::test_root root;
                ASSERT_NO_FATAL_FAILURE(run(seed, utf8, true, [&] {
                    auto f = std::make_unique<cl::cached_ini>();
                    f->timer = nullptr;
                    f->set_file(write_property::ini_path, utf8);
                    return std::unique_ptr<cl::ini_file>(std::move(f));
                }));
            }
        }
    }
}
