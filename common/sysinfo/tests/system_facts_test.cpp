// system_facts_test.cpp: usage-field escaping, the product directories from
// the registry, status texts, image time stamps (also of truncated images)
// and the speed figure.
#include "common/sysinfo/system_facts.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/text/utf8.h"
#include "common/trace/tracer.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"

namespace {

// Checks the small system facts against known inputs: escaped texts, directories in a test
// registry, status sentences and a hand-made image. This sink gathers what the tracer writes, so
// that the last test can compare the benchmark's trace line with the figure it returned and kept.
struct capture_sink final : cl::trace_base {
    std::string text;
    void write(std::string_view t, bool) override { text += t; }
    void flush(bool) override {}
};

TEST(system_facts, url_form_encode)
{
    struct row { std::string in, out; };
    // The fourth row holds punctuation that must pass unchanged, the fifth what must be escaped.
    // "\xE4" checks that a byte above 0x7F is not treated as negative.
    const row rows[] = {{"a b", "a+b"},
                        {",", "$2c"},
                        {"\xE4", "$e4"},
                        {"#()*-./@[]_{}~AZaz09", "#()*-./@[]_{}~AZaz09"},
                        {"\"$%&'+:;<=>?\\^`|", "$22$24$25$26$27$2b$3a$3b$3c$3d$3e$3f$5c$5e$60$7c"},
                        {std::string("\x01\x7F", 2), "$01$7f"},
                        {"", ""}};
    for (const row& r : rows)
        EXPECT_EQ(cl::url_form_encode(r.in), r.out) << r.in;
}

TEST(system_facts, directories_and_clock_from_the_registry)
{
    machine::test_root root;
    std::u16string dir;
    // Nothing has been written to the fresh root yet, so all three readers must report their
    // missing case.
    EXPECT_FALSE(cl::get_install_dir(u"korvalune", dir));
    EXPECT_EQ(cl::read_program_data_dir(dir, u"korvalune"), u"");
    EXPECT_EQ(cl::cpu_mhz_from_registry(), 0u);

    auto store = machine::registry();
    ASSERT_TRUE(store);
    machine::key_id key = 0, cpu = 0;
    // Created as "Korvalune" but read as "korvalune" below, so the lookup must ignore case.
    ASSERT_TRUE(nt::success(store->create_key(machine::no_key, u"\\Registry\\Machine\\Software\\Tumo\\Korvalune", key)));
    // This value has no closing backslash and the next one has; both must come back with exactly
    // one.
    store->set_value(key, u"install_dir", machine::reg_sz, machine::reg_sz_bytes(u"C:\\Program Files\\Korvalune"));
    store->set_value(key, u"program_data_dir", machine::reg_sz, machine::reg_sz_bytes(u"C:\\ProgramData\\Korvalune\\"));
    ASSERT_TRUE(nt::success(store->create_key(
        machine::no_key, u"\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\CentralProcessor\\0", cpu)));
    store->set_value(cpu, u"~MHz", machine::reg_dword, machine::reg_dword_bytes(3400));

    EXPECT_TRUE(cl::get_install_dir(u"korvalune", dir));
    EXPECT_EQ(cl::to_utf8(dir), "C:\\Program Files\\Korvalune\\");
    EXPECT_EQ(cl::to_utf8(cl::read_program_data_dir(dir, u"korvalune")), "C:\\ProgramData\\Korvalune\\");
    EXPECT_EQ(cl::cpu_mhz_from_registry(), 3400u);
    // A value that is present but empty counts as missing.
    store->set_value(key, u"install_dir", machine::reg_sz, machine::reg_sz_bytes(u""));
    EXPECT_FALSE(cl::get_install_dir(u"korvalune", dir));
    std::u16string path;
    EXPECT_EQ(cl::brand_reg_path(path, u"Korvalune"), u"Software\\Tumo\\Korvalune");
}

TEST(system_facts, status_texts)
{
    std::u16string s;
    EXPECT_EQ(cl::nt_status_text(s, 0xC0000034, u""), u"Error 0xc0000034\n");
    EXPECT_EQ(cl::nt_status_text(s, 0x102, u"open"), u"open: Error 0x00000102\n");
    // Wrapped in a string so that the characters are compared, not the pointers. The null case
    // further down is compared as a pointer, because no string can be made from it.
    EXPECT_EQ(std::u16string(cl::nt_status_description(0xC0000034)), u"The file does not exist.");
    EXPECT_EQ(std::u16string(cl::nt_status_description(2)), u"The file does not exist.");
    EXPECT_EQ(std::u16string(cl::nt_status_description(0xC000003A)), u"The folder of the file does not exist.");
    EXPECT_EQ(cl::nt_status_description(0x102), nullptr);
}

TEST(system_facts, image_time_stamps)
{
    std::vector<uint8_t> image(0x200, 0);
    image[0] = 'M';
    image[1] = 'Z';
    // The header offset is little-endian, so this byte alone makes it 0x80, where the "PE" goes.
    image[0x3C] = 0x80;
    image[0x80] = 'P';
    image[0x81] = 'E';
    const uint8_t stamp[4] = {0x78, 0x56, 0x34, 0x12};
    // 0x88 is the header at 0x80 plus 8; the bytes 78 56 34 12 read as 0x12345678.
    std::copy(stamp, stamp + 4, image.begin() + 0x88);
    EXPECT_EQ(cl::image_timestamp(image.data(), image.size()), 0x12345678u);
    EXPECT_EQ(cl::pe_nt_headers(image.data(), image.size()), image.data() + 0x80);
    EXPECT_EQ(cl::image_timestamp(nullptr, 0), 0u);
    // From 0x80 to 0x90 only 16 bytes remain, fewer than the 24 that the headers need.
    EXPECT_EQ(cl::image_timestamp(image.data(), 0x90), 0u);   // headers cut off
    image[0x3C] = 0xF0;
    // The offset is now 0xFFF0, beyond the 0x200 bytes of the image.
    image[0x3D] = 0xFF;   // offset far outside the image
    EXPECT_EQ(cl::image_timestamp(image.data(), image.size()), 0u);
    image[0x3D] = 0;
    image[0] = 'X';
    EXPECT_EQ(cl::image_timestamp(image.data(), image.size()), 0u);
}

TEST(system_facts, speed_figure_is_measured_and_traced)
{
    // The smallest limits, where the array holds only one or two flags.
    cl::prime_sieve(0);
    cl::prime_sieve(1);
    capture_sink sink;
    cl::tracer_add(&cl::msg_tracer, &sink);
    uint32_t figure = cl::cpu_speed_benchmark();
    // The sink is a local object, so it must leave the tracer before the test ends.
    cl::tracer_remove(&cl::msg_tracer, &sink);
    EXPECT_GT(figure, 0u);
    EXPECT_EQ(cl::cpu_speed_figure(), figure);
    // rfind from position 0 tests only the start of the text; the cycle count and rounds after it
    // change from run to run.
    EXPECT_EQ(sink.text.rfind("tuops=" + std::to_string(figure) + ", t=", 0), 0u) << sink.text;
}

}  // namespace
