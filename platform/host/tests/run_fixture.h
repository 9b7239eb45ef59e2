// run_fixture.h: the system run from outside for black-box tests: scripts/run
// on a machine root of the test's own, the frame tool and kez as child
// processes, frames injected and captured as pcap files, files read back.
// The test target defines BUILD_DIR and SOURCE_DIR.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/host/tests/test_frames.h"
#include "platform/host/tests/tool_child.h"
#include "platform/machine/test_root.h"

namespace host_test {

inline const std::string build_dir = BUILD_DIR;
inline const std::string run_script = std::string(SOURCE_DIR) + "/scripts/run";
inline const std::string kez = build_dir + "/bin/kez";
inline const std::string ndisframe = build_dir + "/bin/ndisframe";

// A program's exit code (-1 when it did not end normally) and standard output.
struct result {
    int code;
    std::string out;
};

inline result run(const std::vector<std::string>& words)
{
    child c(words);
    result r;
    r.code = c.wait_for_end();
    r.out = c.output;
    return r;
}

inline std::string kez_says(const std::string& command) { return run({kez, command}).out; }

// Keeps the driver's own measuring traffic off the line: its pinger boots
// once a port is named, and the burst follows; on a loaded machine a slow
// test lives long enough for their probes and replies to enter the counts
// it checks. Call it before the port opens.
inline void pinger_off()
{
    EXPECT_EQ(kez_says("gset ping_icmp 0"), "ping_icmp = 0\n");
    EXPECT_EQ(kez_says("gset ping_udp 0"), "ping_udp = 0\n");
    EXPECT_EQ(kez_says("gset auto_burst 0"), "auto_burst = 0\n");
}

// A file's bytes as written, empty when it cannot be read.
inline std::string file_bytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A text file with its line ends as LF.
inline std::string file_text(const std::filesystem::path& path)
{
    std::string lines = file_bytes(path);
    std::erase(lines, '\r');
    return lines;
}

inline size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
        ++n;
    return n;
}

inline std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        out.push_back(l);
    return out;
}

// Frames injected on one side of the adapter and what the capture on the
// other side saw.
struct crossing {
    bool capturing = false;   // the capture was ready before the frames went in
    result inject{-1, {}};
    int capture_code = -1;
    std::string capture_output;
    frames seen;
};

// The host started by scripts/run on the test's root, stopped at the end
// (also when an assertion ends the test early).
struct run_host {
    machine::test_root root;
    // The program-data folder that scripts/run's install registers.
    const std::filesystem::path data_dir = root.path() / "c" / "ProgramData" / "Tumo" / "Korvalune";
    result started;
    bool stopped = true;

    run_host() : run_host(std::nullopt) {}
    // Starts with the program-data folder's data.ini holding `data_ini`.
    explicit run_host(const std::optional<std::string>& data_ini)
    {
        if (data_ini) {
            std::filesystem::create_directories(data_dir);
            std::ofstream(data_dir / "data.ini", std::ios::binary) << *data_ini;
        }
        setenv("KORVALUNE_RUN_DIR", build_dir.c_str(), 1);
        setenv("KORVALUNE_RUN_AS_BUILT", "1", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 0);
        // The host on a 1 ms clock tick, as the other black-box tests start
        // it: the driver's clock calibration at each start (100 ticks idle,
        // 100 spinning) then takes 0.2 s instead of 3.1 s.
        setenv("KORVALUNE_TIME_INCREMENT", "10000", 0);
        started = start();
    }
    ~run_host()
    {
        if (!stopped)
            stop();
        unsetenv("KORVALUNE_RUN_DIR");
        unsetenv("KORVALUNE_RUN_AS_BUILT");
    }
    run_host(const run_host&) = delete;
    run_host& operator=(const run_host&) = delete;

    // Starts again after a stop (or after the host was killed and stopped).
    result start()
    {
        stopped = false;
        return run({run_script});
    }
    // scripts/run's output at the stop (the adapter's and the pool's counts).
    std::string stop()
    {
        stopped = true;
        return run({run_script, "stop"}).out;
    }

    // Frames into the adapter, outbound from the protocols, else from the
    // wire: the frame tool's exit code (1 once nthost is gone).
    int inject(const frames& list, bool outbound, const char* name = "frames.pcap") const
    {
        const std::filesystem::path file = root.path() / name;
        write_pcap(file, list);
        return run({ndisframe, "inject", "0001", outbound ? "protocol" : "wire", file.string()}).code;
    }

    // Injects frames on one side and captures on the other until `expected`
    // frames came or `seconds` passed.
    crossing cross(const frames& sent, bool outbound, size_t expected, int seconds) const
    {
        const std::filesystem::path in = root.path() / "in.pcap", seen = root.path() / "seen.pcap";
        std::filesystem::remove(seen);
        write_pcap(in, sent);
        crossing c;
        child capture({ndisframe, "capture", "0001", outbound ? "wire" : "protocol", seen.string(), "--count",
                       std::to_string(expected), "--seconds", std::to_string(seconds)});
        c.capturing = capture.wait_for("ndisframe: capturing\n");
        if (c.capturing) {
            c.inject = run({ndisframe, "inject", "0001", outbound ? "protocol" : "wire", in.string()});
            c.capture_code = capture.wait_for_end();
        }
        c.capture_output = capture.output;
        c.seen = read_pcap(seen);
        return c;
    }

    // The text of a file the driver writes, wherever under the root it is
    // (dump.txt); empty when there is none.
    std::string find_file(const std::string& name) const
    {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root.path()))
            if (e.path().filename() == name)
                return file_bytes(e.path());
        return {};
    }
};

}  // namespace host_test
