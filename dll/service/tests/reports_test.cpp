// reports_test.cpp: the usage report's query text and job, and the metadata
// dump upload, against local HTTPS servers whose authority the test's
// machine root trusts: the query for the report's examples, every value
// from global.ini escaped, the multipart body byte for byte, and a failed
// upload that keeps the dump for the next try.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/drvcall/tests/fake_control_device.h"
#include "common/http_client/tests/loopback_server.h"
#include "common/crash/report_params.h"
#include "common/registry/winreg_key.h"
#include "common/text/utf8.h"
#include "common/trace/string_trace.h"
#include "common/trace/tracer.h"
#include "dll/service/meta_dump.h"
#include "dll/service/service_globals.h"
#include "dll/service/service_start.h"
#include "dll/service/usage_report.h"
#include "dll/service/web_service.h"
#include "platform/machine/root.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace reports_test {

// Reads in binary mode, so "\r\n" comes back as stored. A file that cannot be opened gives an
// empty string, not an error: a test that checks for the absence of some text must also check for
// text that has to be there.
std::string file_text(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The order of the members matters: sink writes into trace and so comes after it, and root is made
// first and destroyed last, so the machine root outlives the server and the trace.
struct reports_fixture : ::testing::Test {
    machine::test_root root;
    std::string trace;
    cl::string_trace sink{&trace};
    http_test::tls_server server;

    void SetUp() override
    {
        velkond::globals();
        cl::tracer_add(&cl::msg_tracer, &sink);
        velkond::lib_enter();   // its leave ends the trace file's flush job that global.ini's load arms
        // The skip returns from SetUp, but gtest still calls TearDown. The tracer and lib_enter
        // therefore come before this check, so that TearDown has something to undo in both cases.
        if (!server.running())
            GTEST_SKIP() << "no TLS server (openssl tool or TLS in the server library missing)";
        // The server's authority has to be in the machine root's store before a test makes its
        // first HTTPS request.
        const std::filesystem::path store = machine::trusted_roots_path();
        std::filesystem::create_directories(store.parent_path());
        std::ofstream(store, std::ios::binary) << server.ca_pem();
        // The port is known only once the server runs. report_base takes a whole URL with its
        // scheme, while upload_host takes the bare host and port.
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        velkond::web_service().report_base = cl::from_utf8("https://" + host);
        velkond::web_service().upload_host = cl::from_utf8(host);
        // An ofstream makes no directories: without this one write_ini would write nothing, and
        // without an error.
        std::filesystem::create_directories(data_dir());
    }
    void TearDown() override
    {
        // The configuration is shared by the whole process, so the defaults go back in. Otherwise
        // a later test would inherit the port of a server that is gone.
        velkond::web_service() = velkond::web_service_config{};
        velkond::lib_leave();
        // The sink is a member of the fixture and must be off the tracer's list before it is
        // destroyed. Removing it after lib_leave still catches what the leave traces.
        cl::tracer_remove(&cl::msg_tracer, &sink);
    }
    std::filesystem::path data_dir() { return root.path() / "c/ProgramData/Tumo/korvalune"; }
    void write_ini(const std::string& text)
    {
        // The stream is a temporary, closed at the end of this statement, so the text is on disk
        // before the load below reads it.
        std::ofstream(data_dir() / "global.ini", std::ios::binary | std::ios::trunc) << text;
        velkond::load_global_ini();
    }
    std::string lines()
    {
        // Without the flush, lines still held by the tracer would be absent from trace. Tests that
        // call lines() first may then look at trace directly.
        cl::tracer_flush(&cl::msg_tracer);
        return trace;
    }
};

TEST_F(reports_fixture, the_query_for_the_examples)
{
    struct row {
        const char* what;
        std::string ini;
        // The fields are given by position. The empty braces are the vwifi figures, which the loop
        // fills from the ini text; the last text lands in the query right after vwifid, as
        // "&upnp_x=1" does in the third row.
        velkond::usage_figures figures;
        std::string query;
    } rows[] = {
        {"nothing in global.ini", "", {244, false, true, u"a=1&b=2", {}, u""},
         "/usage_report.txt?product=Korvalune&geoid=244&tablet=0&laptop=1&a=1&b=2&vwifi=0&vwifid=0"
         "&msg_in=0&msg_out=0&srvdumps=0&meta_dump=0&agent=korvalune%20v13.10.3004%20service"},
        {"the counter was reset: last taken as use",
         "[statistics]\r\nvirtual_wifi_use=7\r\nvirtual_wifi_use_last=9\r\n", {1, true, false, u"", {}, u""},
         "/usage_report.txt?product=Korvalune&geoid=1&tablet=1&laptop=0&&vwifi=7&vwifid=0"
         "&msg_in=0&msg_out=0&srvdumps=0&meta_dump=0&agent=korvalune%20v13.10.3004%20service"},
        {"a skin with blanks, flags, counters, escaped values",
         "[All]\r\nlast_skin_name=Dark Blue&x=1\r\nlast_add_msg=hi there#?\r\nlast_autohide=5\r\nlast_winopen=0\r\n"
         "msg_in_cnt=3\r\nmsg_out_cnt=4\r\nservice_dump_count=2\r\n[param]\r\nsend_usage_metadata=-1\r\n"
         "[statistics]\r\nvirtual_wifi_use=5\r\nvirtual_wifi_use_last=2\r\n",
         {244, false, false, u"u=9", {}, u"&upnp_x=1"},
         "/usage_report.txt?product=Korvalune&geoid=244&tablet=0&laptop=0&u=9&vwifi=5&vwifid=3&upnp_x=1"
         "&skin=Dark_Blue%26x%3d1&add_msg=hi%20there%23%3f&autohide=1&winopen=0"
         "&msg_in=3&msg_out=4&srvdumps=2&meta_dump=-1&agent=korvalune%20v13.10.3004%20service"},
    };
    for (row& r : rows) {
        write_ini(r.ini);
        // Has to follow write_ini, as it takes its counters from the ini just loaded. The use
        // since the last report is the difference: 5 with last 2 gives vwifid=3, while 7 with last
        // 9 would fall below zero and gives 0.
        velkond::get_vwifi_usage(velkond::globals().global_ini, r.figures.vwifi);
        EXPECT_EQ(cl::to_utf8(velkond::usage_report_query(r.figures, velkond::globals().global_ini)), r.query)
            << r.what;
    }
}

// The job: the driver's text, the report to the server, the counters stored
// after a success; no request when the driver does not know the command or
// the machine has no client hash.
TEST_F(reports_fixture, the_job_reports_once_the_driver_has_a_report)
{
    write_ini("[statistics]\r\nvirtual_wifi_use=4\r\n");
    drvcall_test::fake_control_device device;
    std::u16string reply = u"unhandled command.";
    // The lambda holds reply by reference, so assigning to reply below changes what the driver
    // answers without a new handler.
    device.on_text = [&reply](std::u16string_view) { return drvcall_test::text_answer(reply); };
    ASSERT_TRUE(velkond::the_driver().open(velkond::service_device_name));
    velkond::usage_report_job();
    // The trailing blanks are there to be cut: the query is later expected to hold "&d=1&vwifi=4"
    // with nothing between.
    reply = u"d=1  ";
    velkond::usage_report_job();   // no hash4 yet
    EXPECT_TRUE(server.requests().empty());

    {
        cl::winreg_key key;
        ASSERT_TRUE(cl::winreg_create(key, u"Software\\Tumo\\Korvalune", win::hkey_local_machine, 0, 0xF003F));
        const std::u16string hash = u"abc";
        // The size is in bytes and includes the terminating zero: three characters and the zero
        // make 2 * 4 = 8.
        ASSERT_EQ(win::reg_set_value_ex_w(key.hkey, u"hash4", 0, win::reg_sz,
                                          reinterpret_cast<const uint8_t*>(hash.c_str()), uint32_t(2 * (hash.size() + 1))),
                  0);
    }
    // Reads the hash back before the job runs, so a wrong setup fails here and is not mistaken for
    // a job that sent nothing.
    cl::client_hash check;
    check.key_path = u"Software\\Tumo\\Korvalune";
    ASSERT_TRUE(cl::read_client_hash(check));
    velkond::usage_report_job();
    const auto seen = server.requests();
    // The server keeps requests from all three runs, so a count of one also shows that the first
    // two sent none.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    // Only the start is compared, up to "geoid=", because the value after it is not set by this
    // test.
    EXPECT_EQ(seen[0].uri.rfind("/usage_report.txt?product=Korvalune&geoid=", 0), 0u) << seen[0].uri;
    EXPECT_NE(seen[0].uri.find("&d=1&vwifi=4&vwifid=4&"), std::string::npos) << seen[0].uri;
    // After the success the use of 4 is stored as the last one, the value from which the next
    // difference is taken. No last value was stored before, hence vwifid=4 above.
    EXPECT_NE(file_text(data_dir() / "global.ini").find("virtual_wifi_use_last=4"), std::string::npos);
    velkond::the_driver().close();
}

TEST_F(reports_fixture, the_dump_goes_as_multipart_over_https_and_then_goes_away)
{
    write_ini("[all]\r\nmeta_dump_size=4096\r\nmeta_dump_until=99\r\nother=1\r\n");
    std::string dump(5000, 'x');
    // A repeating alphabet rather than one letter makes a shifted or reordered body show up in the
    // comparison.
    for (size_t i = 0; i < dump.size(); ++i)
        dump[i] = char('a' + i % 26);
    std::ofstream(data_dir() / "meta_dump.txt", std::ios::binary) << dump;
    velkond::meta_dump_upload();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, "/scripts/upload_stream_stats.jss");
    std::string content_type;
    for (const auto& [name, value] : seen[0].headers)
        if (name == "Content-Type")
            content_type = value;
    EXPECT_EQ(content_type, "multipart/form-data; boundary=----TumoSVFormBoundaryoJQrS7ipWk7e9EaD");
    const std::string& body = seen[0].body;
    // The 10 is the length of the searched text, so name_at is the first character of the name
    // itself.
    const size_t name_at = body.find("filename=\"") + 10;
    const std::string file_name = body.substr(name_at, body.find('"', name_at) - name_at);
    ASSERT_EQ(file_name.size(), 14u + 1 + 8 + 4) << file_name;
    EXPECT_EQ(file_name[14], '_');
    EXPECT_EQ(file_name.substr(file_name.size() - 4), ".txt");
    // Each delimiter in the body is the header's boundary with two more dashes in front, and the
    // last one also ends in two. Of the 5000 bytes in the file only the first 4096 are expected,
    // as meta_dump_size says.
    const std::string expected =
        "------TumoSVFormBoundaryoJQrS7ipWk7e9EaD\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n" +
        velkond::web_service().upload_email +
        "\r\n------TumoSVFormBoundaryoJQrS7ipWk7e9EaD\r\nContent-Disposition: form-data; name=\"desc\"\r\n\r\n"
        "stream stat\r\n------TumoSVFormBoundaryoJQrS7ipWk7e9EaD\r\nContent-Disposition: form-data; name=\"file1\"; "
        "filename=\"" + file_name + "\"\r\nContent-Type: text/plain\r\n\r\n" + dump.substr(0, 4096) +
        "\r\n------TumoSVFormBoundaryoJQrS7ipWk7e9EaD\r\nContent-Disposition: form-data; name=\"submit\"\r\n\r\n"
        "upload\r\n------TumoSVFormBoundaryoJQrS7ipWk7e9EaD--\r\n";
    EXPECT_EQ(body, expected);
    EXPECT_NE(lines().find("meta_dump sent, 4096 bytes.\n"), std::string::npos) << trace;
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "meta_dump.txt"));
    const std::string ini = file_text(data_dir() / "global.ini");
    EXPECT_EQ(ini.find("meta_dump_"), std::string::npos) << ini;
    // The unrelated key must survive the removal of the meta_dump_ ones. It also proves that the
    // file was read, since an empty text would pass the check above.
    EXPECT_NE(ini.find("other=1"), std::string::npos) << ini;
}

// A server that cannot be reached over https keeps the dump and its
// settings for the next run, and "sent" is not traced.
TEST_F(reports_fixture, a_failed_upload_keeps_the_dump)
{
    write_ini("[all]\r\nmeta_dump_size=10\r\n");
    std::ofstream(data_dir() / "meta_dump.txt", std::ios::binary) << "0123456789";
    // This server speaks plain HTTP, so the client's TLS handshake with it cannot succeed although
    // the connection itself is accepted.
    http_test::plain_server plain([](const http_test::received_request&) {
        return http_test::response(200, "OK", {}, "plain");
    });
    velkond::web_service().upload_host = cl::from_utf8("127.0.0.1:" + std::to_string(plain.port()));
    velkond::meta_dump_upload();
    EXPECT_NE(lines().find("sending meta_dump.\n"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("meta_dump sent"), std::string::npos) << trace;
    EXPECT_TRUE(std::filesystem::exists(data_dir() / "meta_dump.txt"));
    EXPECT_NE(file_text(data_dir() / "global.ini").find("meta_dump_size=10"), std::string::npos);
    // The server may or may not record the handshake bytes as a request, so both are accepted as
    // long as no POST arrived. The empty check comes first and guards the index.
    EXPECT_TRUE(plain.requests().empty() || plain.requests()[0].method != "POST");

    // The next run, with the server there, sends it.
    velkond::web_service().upload_host = cl::from_utf8("127.0.0.1:" + std::to_string(server.port()));
    velkond::meta_dump_upload();
    // This counts the TLS server's requests alone; the failed attempt went to the other port.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_NE(lines().find("meta_dump sent, 10 bytes.\n"), std::string::npos) << trace;
    EXPECT_FALSE(std::filesystem::exists(data_dir() / "meta_dump.txt"));
}

TEST(meta_dump_names, two_names_in_one_second_differ)
{
    // Two calls in a row nearly always fall in the same second, so a time to the second would not
    // be enough to tell the names apart. The length is 14 + 1 + 8 + 4 = 27, the last four being
    // ".txt".
    const std::string a = velkond::meta_dump_file_name(), b = velkond::meta_dump_file_name();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.size(), 27u) << a;
}

}  // namespace reports_test
