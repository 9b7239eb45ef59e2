// ini_disk_test.cpp: ini files on the machine root through the library's
// text files: a change leaves every other byte as it was, the six encodings
// and the empty first line, two processes changing one file, write-backs
// that a full disk, a read error or a crash cut short, and changes seen by a
// fresh read.
#include "common/ini/cached_ini.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/ini/tests/root_file.h"
#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"
#include "platform/nt/file.h"

namespace {

const std::u16string global_ini_path = u"C:\\ProgramData\\Korvalune\\global.ini";

std::filesystem::path host_path()
{
    return ini_test::host_path(global_ini_path);
}

std::string read_bytes()
{
    return ini_test::read_bytes(global_ini_path);
}

void write_bytes(const std::string& bytes)
{
    std::filesystem::create_directories(host_path().parent_path());
    std::ofstream(host_path(), std::ios::binary) << bytes;
}

std::string data_file(const char* name)
{
    std::ifstream in(std::filesystem::path(KORVALUNE_INI_TEST_DATA) / name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::unique_ptr<cl::cached_ini> open_ini()
{
    auto ini = std::make_unique<cl::cached_ini>();
    ini->timer = nullptr;
    ini->set_file(global_ini_path, false);
    return ini;
}

TEST(ini_disk, one_change_leaves_the_rest_byte_identical)
{
    machine::test_root root;
    const std::string original = data_file("golden.ini");
    ASSERT_FALSE(original.empty());
    write_bytes(original);
    auto ini = open_ini();
    ini->put_string(u"PARAM", u"rate", u"11", false);
    ini->put_string(u"other", u"new", u"1", false);
    ASSERT_TRUE(ini->flush());
    std::string expect = original;
    expect.replace(expect.find("rate = 10"), 9, "rate=11");
    expect.erase(expect.find("  ; indented"), 2);   // copied lines lose their leading blanks
    expect += "new=1\r\n";
    EXPECT_EQ(read_bytes(), expect);
    std::u16string v;
    EXPECT_TRUE(ini->get_string_fresh(u"param", u"unknown_key", v));
    EXPECT_EQ(v, u"keep me");
}

TEST(ini_disk, encodings_keep_their_mark_and_utf8_gets_an_empty_first_line)
{
    machine::test_root root;
    auto utf16le = [](const std::string& s) {
        std::string out = "\xFF\xFE";
        for (char c : s) out += std::string{c, '\0'};
        return out;
    };
    auto utf16be = [](const std::string& s) {
        std::string out = "\xFE\xFF";
        for (char c : s) out += std::string{'\0', c};
        return out;
    };
    auto utf32le = [](const std::string& s) {
        std::string out("\xFF\xFE\0\0", 4);
        for (char c : s) out += std::string{c, '\0', '\0', '\0'};
        return out;
    };
    struct row { const char* name; std::function<std::string(const std::string&)> encode; const char* cached;
                 const char* on_disk; };
    auto ansi = [](const std::string& s) { return s; };
    auto utf8 = [](const std::string& s) { return "\xEF\xBB\xBF" + s; };
    const row rows[] = {
        {"ANSI", ansi, "[a]\r\nk=2\r\n", "[a]\r\nk=3\r\n"},
        {"UTF-8", utf8, "\r\n[a]\r\nk=2\r\n", "\r\n[a]\r\nk=3\r\n"},
        {"UTF-16 litteendian", utf16le, "[a]\r\nk=2\r\n", "\r\n[a]\r\nk=3\r\n"},
        {"UTF-16 bigendian", utf16be, "[a]\r\nk=2\r\n", "\r\n[a]\r\nk=3\r\n"},
        {"UTF-32 litteendian", utf32le, "[a]\r\nk=2\r\n", "\r\n[a]\r\nk=3\r\n"},
    };
    for (const row& r : rows) {
        write_bytes(r.encode("[a]\r\nk=1\r\n"));
        {
            auto ini = open_ini();
            ini->put_string(u"a", u"k", u"2", false);
            EXPECT_TRUE(ini->flush()) << r.name;
            EXPECT_EQ(read_bytes(), r.encode(r.cached)) << r.name;
        }
        write_bytes(r.encode("[a]\r\nk=1\r\n"));
        cl::ini_file disk;
        disk.set_file(global_ini_path, false);
        EXPECT_TRUE(disk.put_string(u"a", u"k", u"3", true)) << r.name;
        EXPECT_EQ(read_bytes(), r.encode(r.on_disk)) << r.name;
    }
    // A new file takes the object's encoding.
    std::filesystem::remove(host_path());
    cl::ini_file disk;
    disk.set_file(global_ini_path, true);
    EXPECT_TRUE(disk.put_string(u"n", u"k", u"v", true));
    EXPECT_EQ(read_bytes(), "\xEF\xBB\xBF[n]\r\nk=v\r\n");
}

// A changes k and holds the change; another process B adds x and writes;
// then A writes: the file holds both, and A reads x fresh.
TEST(ini_disk, two_processes_changing_one_file_lose_nothing)
{
    machine::test_root root;
    write_bytes("[s]\r\nk=1\r\n");
    auto a = open_ini();
    a->put_string(u"s", u"k", u"2", false);
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        bool ok;
        {
            auto b = open_ini();
            b->put_string(u"s", u"x", u"7", false);
            ok = b->flush();
        }
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(a->flush());
    EXPECT_EQ(read_bytes(), "[s]\r\nk=2\r\nx=7\r\n");
    std::u16string v;
    EXPECT_TRUE(a->get_string_fresh(u"s", u"x", v));
    EXPECT_EQ(v, u"7");
}

}  // namespace

// The file stand-in reports a full disk for every write: the write-back
// fails, the ini file keeps every byte, the change stays pending and the
// next write-back, with room again, writes it.
struct full_disk : nt::file_faults {
    int refused = 0;
    nt::status on_write(std::u16string_view, uint32_t) override
    {
        ++refused;
        return nt::status::disk_full;
    }
};

TEST(ini_disk, failed_write_back_on_a_full_disk_keeps_file_and_changes)
{
    machine::test_root root;
    const std::string original = "[param]\r\nrate=10\r\nother=1\r\n";
    write_bytes(original);
    auto ini = open_ini();
    ini->put_string(u"param", u"rate", u"11", false);

    full_disk faults;
    nt::set_file_faults(&faults);
    EXPECT_FALSE(ini->flush());
    nt::set_file_faults(nullptr);
    EXPECT_GT(faults.refused, 0);
    EXPECT_EQ(read_bytes(), original);
    std::u16string v;
    EXPECT_TRUE(ini->get_string(u"param", u"rate", v));
    EXPECT_EQ(v, u"11");

    EXPECT_TRUE(ini->flush());
    EXPECT_EQ(read_bytes(), "[param]\r\nrate=11\r\nother=1\r\n");
}

namespace {

// Counts the writes of the stand-in and kills the process at the one
// numbered kill_at (0: never).
struct kill_at_write : nt::file_faults {
    long writes = 0;
    long kill_at = 0;
    nt::status on_write(std::u16string_view, uint32_t) override
    {
        if (++writes == kill_at)
            ::raise(SIGKILL);
        return nt::status::success;
    }
};

std::vector<std::string> temp_files()
{
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(host_path().parent_path())) {
        std::string name = e.path().filename().string();
        if (name.size() > 7 && name.rfind("ini", 0) == 0 && name.substr(name.size() - 4) == ".tmp")
            out.push_back(name);
    }
    return out;
}

// A write-back killed at any of its writes leaves the old file or the new
// one, whole; the temporary file it leaves is gone after the next open.
TEST(ini_disk, a_write_back_killed_at_any_write_leaves_the_old_or_the_new_file)
{
    machine::test_root root;
    std::string original = "; settings\r\n";
    for (int s = 0; s < 20; ++s) {
        original += "[s" + std::to_string(s) + "]\r\n";
        for (int k = 0; k < 100; ++k)
            original += "key" + std::to_string(k) + "=value " + std::to_string(s * 1000 + k) + "\r\n";
    }
    write_bytes(original);
    auto ini = open_ini();
    auto change_and_flush = [&](long kill_at) {
        pid_t child = fork();
        if (child == 0) {
            kill_at_write faults;
            faults.kill_at = kill_at;
            nt::set_file_faults(&faults);
            ini->put_string(u"s0", u"key0", u"changed", false);
            ini->delete_key(u"s19", u"key99");
            bool ok = ini->flush();
            nt::set_file_faults(nullptr);
            _exit(ok ? int(std::min<long>(faults.writes, 200)) : 255);
        }
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return status;
    };
    // A run to the end: the new file and the number of writes it takes.
    int status = change_and_flush(0);
    ASSERT_TRUE(WIFEXITED(status));
    const long writes = WEXITSTATUS(status);
    ASSERT_GT(writes, 10);
    ASSERT_LT(writes, 200);
    const std::string changed = read_bytes();
    ASSERT_NE(changed, original);
    ASSERT_NE(changed.find("key0=changed\r\n"), std::string::npos);
    ASSERT_EQ(changed.find("key99=value 19099"), std::string::npos);

    for (long n = 1; n <= writes; ++n) {
        write_bytes(original);
        status = change_and_flush(n);
        ASSERT_TRUE(WIFSIGNALED(status)) << n;
        std::string now = read_bytes();
        EXPECT_TRUE(now == original || now == changed) << "killed at write " << n << " of " << writes;
        // The next open removes what the killed write-back left.
        cl::ini_file disk;
        disk.set_file(global_ini_path, false);
        std::u16string v;
        EXPECT_TRUE(disk.get_string(u"s5", u"key5", v));
        EXPECT_EQ(temp_files(), std::vector<std::string>{}) << n;
    }
}

// The stand-in fails every read of the ini file: a write-back cannot take a
// part of the file for the whole, so it fails, the file keeps every byte
// and the change stays pending.
struct failing_reads : nt::file_faults {
    bool on = true;
    nt::status on_read(std::u16string_view p, uint32_t) override
    {
        return on && p == global_ini_path ? nt::status::io_device_error : nt::status::success;
    }
};

TEST(ini_disk, a_read_error_fails_the_write_back_and_keeps_the_file)
{
    machine::test_root root;
    std::string original = "[a]\r\n";
    for (int k = 0; k < 2000; ++k)
        original += "k" + std::to_string(k) + "=" + std::to_string(k) + "\r\n";
    write_bytes(original);
    auto ini = open_ini();
    ini->put_string(u"a", u"k0", u"new", false);
    failing_reads faults;
    nt::set_file_faults(&faults);
    EXPECT_FALSE(ini->flush());
    cl::ini_file disk;
    disk.set_file(global_ini_path, false);
    EXPECT_FALSE(disk.put_string(u"a", u"k1", u"new", true));
    nt::set_file_faults(nullptr);
    EXPECT_EQ(read_bytes(), original);
    EXPECT_TRUE(ini->flush());
    std::string expect = original;
    expect.replace(0, 9, "[a]\r\nk0=new");
    EXPECT_EQ(read_bytes(), expect);
    EXPECT_EQ(temp_files(), std::vector<std::string>{});
}

}  // namespace

namespace {

void set_host_mtime(time_t seconds, long nanoseconds)
{
    struct timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, host_path().c_str(), times, 0), 0);
}

// Another program changes the file within the same second as the version
// that was loaded: a fresh read sees the change, by the finer time or, with
// the very same time, by the size.
TEST(ini_disk, a_fresh_read_sees_a_change_within_the_same_second)
{
    machine::test_root root;
    const time_t second = 1'700'000'000;
    struct row {
        const char* what;
        std::string now;
        long nanoseconds;
        const char* value;
    };
    const row rows[] = {
        {"same size, later in the second", "[s]\r\nk=2\r\n", 600'000'000, "2"},
        {"same time, other size", "[s]\r\nk=22\r\n", 100'000'000, "22"},
    };
    for (const row& r : rows) {
        write_bytes("[s]\r\nk=1\r\n");
        set_host_mtime(second, 100'000'000);
        auto ini = open_ini();
        std::u16string v;
        ASSERT_TRUE(ini->get_string_fresh(u"s", u"k", v));
        ASSERT_EQ(v, u"1");
        write_bytes(r.now);
        set_host_mtime(second, r.nanoseconds);
        ASSERT_TRUE(ini->get_string_fresh(u"s", u"k", v)) << r.what;
        EXPECT_EQ(std::string(v.begin(), v.end()), r.value) << r.what;
    }
}

}  // namespace

// A CR, LF or NUL in a section name, key, value or line would end its line
// early and let the rest be read back as lines and sections of its own:
// every writer of both kinds of ini file refuses it, and the file stays.
TEST(ini_disk, line_breaks_and_nul_in_names_and_values_are_refused_by_every_writer)
{
    machine::test_root root;
    const std::string original = "[a]\r\nk=1\r\n[b]\r\nx=2\r\n";
    const std::u16string bad[] = {u"v\r\n[evil]\r\nk=1", u"v\nk2=2", u"v\rk2=2", std::u16string(u"v\0k", 3)};
    auto refused_by = [&](cl::ini_file& ini, const std::u16string& b) {
        const std::vector<std::u16string> lines{u"ok=1", u"k=" + b};
        struct change { const char* name; bool done; };
        const change changes[] = {
            {"value", ini.put_string(u"a", u"k", b, true)},
            {"key", ini.put_string(u"a", b, u"1", true)},
            {"section", ini.put_string(b, u"k", u"1", true)},
            {"delete key", ini.delete_key(u"a", b)},
            {"delete key's section", ini.delete_key(b, u"k")},
            {"section lines", ini.set_section(u"a", lines)},
            {"section of the lines", ini.set_section(b, {u"ok=1"})},
            {"delete section", ini.delete_section(b)},
        };
        for (const change& c : changes) EXPECT_FALSE(c.done) << c.name;
    };
    for (const std::u16string& b : bad) {
        write_bytes(original);
        cl::ini_file disk;
        disk.set_file(global_ini_path, false);
        refused_by(disk, b);
        EXPECT_EQ(read_bytes(), original);

        auto cached = open_ini();
        refused_by(*cached, b);
        EXPECT_FALSE(cached->delete_keys_with_prefix(u"a", b));
        EXPECT_FALSE(cached->remove_section(b, true));
        // Nothing was pending: the write-back leaves the file as it was.
        EXPECT_TRUE(cached->flush());
        EXPECT_EQ(read_bytes(), original);
        std::u16string v;
        EXPECT_TRUE(cached->get_string(u"a", u"k", v));
        EXPECT_EQ(v, u"1");
    }
}

// What the reader would read as another section, key or value is refused
// by both kinds of ini file and leaves the file as it was: a section name
// with ']' (its header ends there, and the cache wrote the section again at
// every write-back), a key with '=' or one that begins a header or a
// comment, a blank in a key that the reader turns into a space, a line of a
// replaced section that reads as a header, half a surrogate pair, and a
// character the ANSI code page lacks in a file written in it. A value is
// written as given and read without blanks at its ends, others as spaces.
TEST(ini_disk, names_and_values_that_would_read_back_otherwise_are_refused)
{
    machine::test_root root;
    const std::string original = "[a]\r\nk=1\r\n[b]\r\nx=2\r\n";
    struct row {
        const char* what;
        std::u16string section, key, value;
        std::vector<std::u16string> lines;   // set_section when not empty
        bool utf8 = true;
    };
    const row rows[] = {
        {"']' in a section", u"a]b", u"k", u"1", {}},
        {"']' in a replaced section", u"x]", u"", u"", {u"k=1"}},
        {"'=' in a key", u"a", u"k=x", u"1", {}},
        {"a key that begins a header", u"a", u"[b]k", u"1", {}},
        {"a key that begins a header after blanks", u"a", u"  [b", u"1", {}},
        {"a key that begins a comment", u"a", u";k", u"1", {}},
        {"an empty key", u"a", u"  ", u"1", {}},
        {"a tab in a key", u"a", u"k\tl", u"1", {}},
        {"a mark that starts the key's line", u"a", u"\xFEFFk", u"1", {}},
        {"half a pair in a value", u"a", u"k", u"\xD83D", {}},
        {"half a pair in a section", u"\xDE00", u"k", u"1", {}},
        {"a line that reads as a header", u"a", u"", u"", {u"k=1", u"[evil]", u"x=9"}},
        {"a line that reads as a header after blanks", u"a", u"", u"", {u"  [evil] = 1"}},
        {"a line that reads as a header after a mark", u"a", u"", u"", {u"\xFEFF[evil]"}},
        {"a character the ANSI code page lacks", u"a", u"k", u"\x416", {}, false},
        {"a key the ANSI code page lacks", u"a", u"\x4E2D", u"1", {}, false},
        {"a line the ANSI code page lacks", u"a", u"", u"", {u"k=\x416"}, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_bytes(original);
        cl::ini_file disk;
        disk.set_file(global_ini_path, r.utf8);
        auto cached = std::make_unique<cl::cached_ini>();
        cached->timer = nullptr;
        cached->set_file(global_ini_path, r.utf8);
        for (cl::ini_file* ini : {static_cast<cl::ini_file*>(&disk), static_cast<cl::ini_file*>(cached.get())}) {
            EXPECT_FALSE(r.lines.empty() ? ini->put_string(r.section, r.key, r.value, false)
                                         : ini->set_section(r.section, r.lines));
            EXPECT_TRUE(ini->flush());
            EXPECT_EQ(read_bytes(), original);
        }
        // The rest still reads, and a dozen clean writes add no section.
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(cached->put_string(u"a", u"k", std::u16string(1, char16_t(u'0' + i % 10)), false));
        EXPECT_TRUE(cached->flush());
        std::vector<std::u16string> names;
        auto fresh = open_ini();
        fresh->get_section_names(names);
        EXPECT_EQ(names, (std::vector<std::u16string>{u"a", u"b"}));
    }
    // What reads back the same is written: blanks inside a value, blanks
    // around names (every lookup trims them), brackets inside a key, and
    // beyond the code page in a file with a mark.
    write_bytes(original);
    auto cached = open_ini();
    EXPECT_TRUE(cached->put_string(u" a ", u" k ", u"one two  three", false));
    EXPECT_TRUE(cached->put_string(u"a", u"k[1]", u"=x;[y]", false));
    EXPECT_TRUE(cached->put_string(u"c[1", u"k", u"", false));
    EXPECT_TRUE(cached->put_string(u"c[1", u"padded", u" \t -x80=0\t2 ", false));
    EXPECT_TRUE(cached->flush());
    cl::ini_file disk;
    disk.set_file(global_ini_path, true);
    EXPECT_TRUE(disk.put_string(u"d", u"padded", u" one\ttwo ", false));
    cl::ini_file utf8_file;
    utf8_file.set_file(u"C:\\ProgramData\\Korvalune\\wide.ini", true);
    EXPECT_TRUE(utf8_file.put_string(u"\x416", u"\x4E2D", u"\xD83D\xDE00", false));
    auto fresh = open_ini();
    std::u16string v;
    EXPECT_TRUE(fresh->get_string(u"A", u"K", v));
    EXPECT_EQ(v, u"one two  three");
    EXPECT_TRUE(fresh->get_string(u"a", u"k[1]", v));
    EXPECT_EQ(v, u"=x;[y]");
    EXPECT_TRUE(fresh->get_string(u"c[1", u"k", v));
    EXPECT_EQ(v, u"");
    EXPECT_TRUE(fresh->get_string(u"c[1", u"padded", v));
    EXPECT_EQ(v, u"-x80=0 2");
    EXPECT_TRUE(fresh->get_string(u"d", u"padded", v));
    EXPECT_EQ(v, u"one two");
    EXPECT_NE(read_bytes().find("padded= one\ttwo \r\n"), std::string::npos) << read_bytes();
    EXPECT_TRUE(utf8_file.get_string(u"\x416", u"\x4E2D", v));
    EXPECT_EQ(v, u"\xD83D\xDE00");
}
