// tcp_dump_file_test.cpp: a TCP connection's own dump file in a started
// driver: a record per segment, the summary and statistics at its end, the
// size limit and the session-dump mode's keep rule.
#include <gtest/gtest.h>

#include "driver/analyze/tests/dump_fixture.h"
#include "driver/shaping/tests/tcp_fixture.h"

namespace tcp_test {
namespace {

// Runs one short connection through a layer that can write dump files, then checks which files are
// left in the folder and what they contain. The tests set the analysis variables first, call
// session() to play the segments and tear the layer down, and only then read the files. Because
// session() leaves the layer empty, another session in the same test needs a new one, linked and
// connected again.
class tcp_dump_files : public analyze_test::dump_fixture {
protected:
    void tx(const segment& s) { send(segment_frame(false, s)); }
    void rx(const segment& s) { receive(segment_frame(true, s)); }
    // Handshake, data when asked, then the layer goes and the file's
    // closing job runs.
    void session(bool data)
    {
        tx({1000, 0, tcp_syn});
        rx({5000, 1001, tcp_syn | tcp_ack});
        tx({1001, 5001, tcp_ack});
        if (data)
            tx({1001, 5001, tcp_ack | tcp_psh, 65535, {}, 50});
        // No FIN is sent, so the connection is still open when the layer goes, and the summary
        // reads state=open.
        layer.reset();
        run_timers();
    }
};

TEST_F(tcp_dump_files, the_file_holds_a_record_per_segment_and_the_summary)
{
    the_analysis_vars().dump_sessions = 4;
    session(true);
    // The prefix names the remote end before the local one and stops at the @, so the test doesn't
    // depend on the rest of the name.
    const std::vector<std::string> names = files_starting("tcp-10.0.0.2-80-192.168.1.10-5000@");
    ASSERT_EQ(names.size(), 1u);
    const std::string text = file_text(names[0]);
    // Lines in the file end in CR LF, unlike the bare LF a string trace receives.
    EXPECT_NE(text.find(">tx SYN seq=1000 win=65535 (0)\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">rx SYN seq=5000 ack=1 (1001) win=65535 (0)\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(">tx seq=1 (1001) ack=1 (5001) win=65535 (50)\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("tcp 10.0.0.2:80 to 192.168.1.10:5000\r\ninitiated=tx  state=open"), std::string::npos)
        << text;
    EXPECT_NE(text.find("TCP statistics"), std::string::npos) << text;
    EXPECT_EQ(text.find("dump stopped"), std::string::npos) << text;
}

TEST_F(tcp_dump_files, the_session_dump_mode_decides_whether_the_file_is_kept)
{
    // Mode 2 keeps the file only if the session carried data, while mode 4 keeps it even after a
    // bare handshake.
    struct row {
        uint32_t mode;
        bool data;
        bool kept;
    } rows[] = {{2, false, false}, {2, true, true}, {4, false, true}};
    for (const row& r : rows) {
        // Files kept by an earlier row would otherwise be counted in this one.
        for (const std::string& name : files_starting("tcp-"))
            std::filesystem::remove(folder() / name);
        layer.emplace(&status);
        layer->link_to(&sink);
        layer->connect(nullptr);
        the_analysis_vars().dump_sessions = r.mode;
        session(r.data);
        EXPECT_EQ(files_starting("tcp-").size(), r.kept ? 1u : 0u) << "mode " << r.mode << " data " << r.data;
    }
}

TEST_F(tcp_dump_files, a_limit_of_one_byte_stops_the_dump_after_its_first_record)
{
    the_analysis_vars().dump_sessions = 4;
    // The first record alone exceeds one byte yet appears in the file, so the limit ends the dump
    // after a record and does not suppress the first.
    the_analysis_vars().max_session_dump_size = 1;
    session(true);
    const std::vector<std::string> names = files_starting("tcp-");
    ASSERT_EQ(names.size(), 1u);
    const std::string text = file_text(names[0]);
    EXPECT_NE(text.find(">tx SYN seq=1000"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\ndump stopped\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(">rx SYN"), std::string::npos) << text;
}

}  // namespace
}  // namespace tcp_test
