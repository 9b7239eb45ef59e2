// tool_child.h: the programs of the build (the frame tool, kez, scripts/run)
// as child processes whose output a test reads while they run, and pcap
// files of Ethernet frames written and read back.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace host_test {

using frames = std::vector<std::vector<uint8_t>>;

// A program of the build as a child process, its standard output read.
class child {
public:
    explicit child(const std::vector<std::string>& arguments)
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const std::string& a : arguments)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[1]);
        out = fds[0];
    }
    ~child()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            ::close(out);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Reads until the text has come or the output ended.
    bool wait_for(const std::string& text)
    {
        while (output.find(text) == std::string::npos) {
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, 60000) <= 0)
                return false;
            char buffer[1024];
            ssize_t n = ::read(out, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            output.append(buffer, size_t(n));
        }
        return true;
    }
    int wait_for_end()
    {
        wait_for("\x01");   // the rest of the output
        int status = 0;
        if (waitpid(pid, &status, 0) != pid)
            return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::string output;

private:
    pid_t pid = -1;
    int out = -1;
};

inline void write_pcap(const std::filesystem::path& file, const frames& list)
{
    pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
    pcap_dumper_t* d = pcap_dump_open(dead, file.c_str());
    ASSERT_TRUE(d);
    for (const std::vector<uint8_t>& f : list) {
        pcap_pkthdr h{};
        h.caplen = h.len = uint32_t(f.size());
        pcap_dump(reinterpret_cast<u_char*>(d), &h, f.data());
    }
    pcap_dump_close(d);
    pcap_close(dead);
}

inline frames read_pcap(const std::filesystem::path& file)
{
    frames out;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* in = pcap_open_offline(file.c_str(), error);
    if (!in)
        return out;
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(in, &h, &data) == 1)
        out.emplace_back(data, data + h->caplen);
    pcap_close(in);
    return out;
}

}  // namespace host_test
