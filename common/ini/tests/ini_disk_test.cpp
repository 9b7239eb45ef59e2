// ini_disk_test.cpp: ini files on the machine root through the library's
// text files: a change leaves every other byte as it was, the six encodings
// and the empty first line, and two processes changing one file.
#include "common/ini/cached_ini.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/machine/path_map.h"
#include "platform/machine/test_root.h"
#include "platform/nt/file.h"

namespace {

const std::u16string path = u"C:\\ProgramData\\Korvalune\\global.ini";

std::filesystem::path host_path()
{
    std::filesystem::path p;
    EXPECT_EQ(machine::map_path(path, p), nt::status::success);
    return p;
}

std::string read_bytes()
{
    std::ifstream in(host_path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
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
    ini->set_file(path, false);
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
        disk.set_file(path, false);
        EXPECT_TRUE(disk.put_string(u"a", u"k", u"3", true)) << r.name;
        EXPECT_EQ(read_bytes(), r.encode(r.on_disk)) << r.name;
    }
    // A new file takes the object's encoding.
    std::filesystem::remove(host_path());
    cl::ini_file disk;
    disk.set_file(path, true);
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
