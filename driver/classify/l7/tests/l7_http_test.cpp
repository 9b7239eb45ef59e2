// l7_http_test.cpp: the HTTP/RTSP/SIP step and the HTTP follow-up through
// the TCP detector: request and status lines, streams told by their
// headers and bodies, host names and giving up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/classify/l7/l7_protocols.h"
#include "driver/classify/l7/tests/l7_script.h"

using namespace l7_test;

namespace {
// Runs scripts of sent and received chunks through a TCP detector and compares the protocol id,
// the finished flag, the data text and the host name. A request sent or a status line received
// gives the client id, the reverse gives the server id. RTSP and SIP finish on that first line,
// but HTTP stays open so that the follow-up can read headers and body, which may replace the id
// with that of a stream. The last test drives the follow-up on its own to reach its body limit.
struct row {
    const char* name;
    std::vector<chunk> script;
    int id;
    bool finished;
    const char* data;
    const char* host;
};

void run_rows(const std::vector<row>& rows)
{
    for (const row& r : rows) {
        // Each row gets a new detector, because buffers and follow-up state persist between
        // chunks. These scripts need no owner.
        l7_tcp_detector detector(nullptr);
        const outcome o = play(detector, r.script);
        EXPECT_EQ(o.id, r.id) << r.name;
        EXPECT_EQ(o.finished, r.finished) << r.name;
        EXPECT_EQ(o.data, r.data) << r.name;
        EXPECT_EQ(o.host, r.host) << r.name;
    }
}

const std::string get = "GET /index.html HTTP/1.1\r\nHost: www.example.org\r\nUser-Agent: test\r\n\r\n";
}  // namespace

TEST(l7_http, request_and_status_lines)
{
    // A version token counts only if its line ends soon after it: behind "HTTP/", the text
    // "1.1234" and the carriage return make seven bytes and match, while one more digit makes
    // eight and leaves the id at 0. The split row shows that a line is put together from several
    // chunks and that runs of spaces are accepted.
    run_rows({
        {"sent request", {{out, "GET /index.html HTTP/1.1\r\n"}}, l7_http_c, false, "", ""},
        {"received request", {{in, "GET /index.html HTTP/1.1\r\n"}}, l7_http_s, false, "", ""},
        {"request split and spaced", {{out, "PO"}, {out, "ST   /a"}, {out, "  HTTP/1.0\r"}, {out, "\n"}}, l7_http_c,
         false, "", ""},
        {"seven bytes after the token", {{out, "GET / HTTP/1.1234\r\n"}}, l7_http_c, false, "", ""},
        {"eight bytes after the token", {{out, "GET / HTTP/1.12345\r\n"}}, 0, false, "", ""},
        {"rtsp status received", {{in, "RTSP/1.0 200 OK\r\n"}}, l7_rtsp_c, true, "", ""},
        {"rtsp request sent", {{out, "DESCRIBE rtsp://cam/x RTSP/1.0\r\n"}}, l7_rtsp_c, true, "", ""},
        {"sip request received", {{in, "INVITE sip:anna@example.org SIP/2.0\r\n"}}, l7_sip_s, true, "", ""},
        {"sip status sent", {{out, "SIP/2.0 180 Ringing\r\n"}}, l7_sip_s, true, "", ""},
        {"status received", {{in, "HTTP/1.1 200 OK\r\n"}}, l7_http_c, false, "", ""},
        {"other token", {{out, "GET / FOO/1.0\r\n"}, {in, "x"}}, 0, false, "", ""},
    });
}

TEST(l7_http, follow_up_tells_streams_and_host_names)
{
    // A box header, a four-byte big-endian size (0x18 = 24) and then "ftyp", marks this as
    // segmented video. The length is 4 + 8 + 100 = 112, which must agree with the Content-Length
    // in its row.
    const std::string mp4 = bytes({0, 0, 0, 0x18}) + "ftypisom" + std::string(100, 'm');
    // 0x47 is the sync byte that opens an MPEG transport stream packet. The length is 4 + 200 =
    // 204, again the Content-Length of its row.
    const std::string ts = bytes({0x47, 0x40, 0x11, 0x10}) + std::string(200, 't');
    // An audio or video type settles the id from the headers alone, and an icy- header does so
    // even beside text/plain. The octet-stream and text/plain rows with a body are decided by its
    // first bytes instead. The data text is the content type, '|' and the host, so a response
    // without a type gives "|peer". It stays empty until the detector finishes, and a plain page
    // that gives up still delivers it. Escapes are decimal: ESC (0x1b) becomes \027 and a blank
    // inside the host \032.
    run_rows({
        {"only the request: no host yet", {{out, get}}, l7_http_c, false, "", ""},
        {"audio response", {{out, get}, {in, "HTTP/1.0 200 OK\r\nContent-Type: audio/mpeg\r\n\r\n"}}, l7_bstream_c,
         true, "audio/mpeg|www.example.org", "www.example.org"},
        {"icy header", {{out, get}, {in, "HTTP/1.0 200 OK\r\nicy-name: radio\r\nContent-Type: text/plain\r\n\r\n"}},
         l7_hstream_c, true, "text/plain|www.example.org", "www.example.org"},
        {"segmented video",
         {{out, get}, {in, "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 112\r\n\r\n" + mp4}},
         l7_mpeg_dash_c, true, "application/octet-stream|www.example.org", "www.example.org"},
        {"transport stream in text",
         {{out, get}, {in, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 204\r\n\r\n" + ts}},
         l7_bstream_c, true, "text/plain|www.example.org", "www.example.org"},
        {"kazaa user agent",
         {{out, "GET / HTTP/1.1\r\nUser-Agent: KaZaA Client\r\nHost: peer\r\n\r\n"}, {in, "HTTP/1.1 200 OK\r\n\r\n"}},
         l7_fasttrack, true, "|peer", "peer"},
        {"served video", {{in, get}, {out, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\n\r\n"}}, l7_bstream_s, true,
         "video/mp4|www.example.org", "www.example.org"},
        {"plain page gives up",
         {{out, get},
          {in, "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 2000\r\n\r\n" + std::string(2000, 'h')}},
         l7_http_c, true, "text/html|www.example.org", "www.example.org"},
        {"host and type with control bytes",
         {{out, "GET / HTTP/1.1\r\nHost: a\x1b[31mb c\x7f\r\n\r\n"},
          {in, "HTTP/1.1 200 OK\r\nContent-Type: audio/\x1b]0;x\x07\r\n\r\n"}},
         l7_bstream_c, true, "audio/\\027]0;x\\007|a\\027[31mb c\\127", "a\\027[31mb\\032c\\127"},
        {"headers before the status check",
         {{out, "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"}, {in, "HTTP/1.1 200 OK\r\nContent-Type: "}, {in, "audio/ogg\r\n\r\n"}},
         l7_bstream_c, true, "audio/ogg|a.example", "a.example"},
    });
}

TEST(l7_http, follow_up_reads_the_buffered_data_of_the_other_direction)
{
    // A received byte before the request joins the method ("xGET"); it
    // waits in the received buffer and is read before the response.
    l7_tcp_detector detector(nullptr);
    const outcome o = play(detector, {{in, "x"},
                                      {out, "GET / HTTP/1.1\r\nHost: h\r\n\r\n"},
                                      {in, "HTTP/1.1 200 OK\r\nContent-Type: video/webm\r\n\r\n"}});
    // The client id follows from the direction of the request, although the first byte of the flow
    // was a received one.
    EXPECT_EQ(o.id, l7_bstream_c);
    EXPECT_TRUE(o.finished);
    EXPECT_EQ(o.data, "video/webm|h");
}

TEST(l7_http, long_bodies_stop_being_read)
{
    // One object takes all three calls, since the count of body bytes has to carry over from one
    // to the next. Without a detector in front, its id starts at 0.
    l7_http_follow_up follow_up;
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nTransfer-Encoding: chunked\r\n\r\n";
    EXPECT_FALSE(follow_up.detect(in, reinterpret_cast<const uint8_t*>(response.data()), uint32_t(response.size())));
    // Chunk sizes are hexadecimal: 3000 announces 0x3000 = 12288 bytes, enough to pass the 10240
    // limit in a single call.
    std::string chunkline = "3000\r\n" + std::string(0x3000, 'z');
    EXPECT_FALSE(follow_up.detect(in, reinterpret_cast<const uint8_t*>(chunkline.data()), uint32_t(chunkline.size())));
    // Past 10240 body bytes the direction is no longer fed.
    const std::string video = "Content-Type: video/mp4\r\n";
    EXPECT_FALSE(follow_up.detect(in, reinterpret_cast<const uint8_t*>(video.data()), uint32_t(video.size())));
    // A video type seen in the headers would have set a stream id, so 0 shows that the late line
    // had no effect.
    EXPECT_EQ(follow_up.id, 0);
}
