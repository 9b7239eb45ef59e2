// program_run_test.cpp: the owner of a connection from outside: scripts/run
// starts nthost with the driver and the service; a UDP flow from a port that
// a socket of this test holds in the service's network makes the driver ask the service for the
// machine's connection owners, and once the service's snapshot records have
// reached the driver, the connection listing names this program for the flow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "platform/host/tests/run_fixture.h"

namespace {

using namespace host_test;

struct udp_socket {
    int fd = -1;
    ~udp_socket()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Bound to a free port of any address; 0 when that failed.
    uint16_t bind_any()
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        socklen_t len = sizeof a;
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return 0;
        return ntohs(a.sin_port);
    }
};

std::string file_of(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The network namespace of the service that runs on this test's machine
// root (scripts/run gives it one of its own): the pid of the process whose
// command line holds "-service" and whose environment names the root; 0
// when there is none.
int service_pid()
{
    const char* root = std::getenv("KORVALUNE_ROOT");
    if (!root)
        return 0;
    const std::string wanted = std::string("KORVALUNE_ROOT=") + root + '\0';
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string cmdline = file_of(e.path() / "cmdline");
        if (cmdline.find("-service") == std::string::npos)
            continue;
        const std::string environ = '\0' + file_of(e.path() / "environ");
        if (environ.find('\0' + wanted) != std::string::npos)
            return std::stoi(name);
    }
    return 0;
}

// A socket of this process made in another process's network namespace:
// the thread enters it for the socket's creation and returns.
int socket_in_namespace_of(int pid)
{
    const int own = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int other = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    int fd = -1;
    if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
        fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (::setns(own, CLONE_NEWNET) != 0)
            std::abort();   // the thread must not stay in the other network
    }
    if (own >= 0)
        ::close(own);
    if (other >= 0)
        ::close(other);
    return fd;
}

std::string own_program_name()
{
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    const std::string path(self, n > 0 ? size_t(n) : 0);
    return path.substr(path.rfind('/') + 1);
}

// The listing's row of the flow from the local port to the remote port, or
// nothing.
std::string row_of(const std::string& cons, uint16_t local_port, uint16_t remote_port)
{
    const std::string local = "192.168.1.10:" + std::to_string(local_port) + " ";
    const std::string remote = " 1.2.3.4:" + std::to_string(remote_port) + " ";
    for (const std::string& line : lines_of(cons))
        if (line.find(local) != std::string::npos && line.find(remote) != std::string::npos)
            return line;
    return {};
}

TEST(program_run, the_service_snapshot_names_the_program_of_a_udp_flow)
{
    run_host host;
    ASSERT_EQ(host.started.code, 0) << host.started.out;
    if (host.started.out.find("the service is not started") != std::string::npos)
        GTEST_SKIP() << "no service here: " << host.started.out;
    // The service reads the connections of its own network: the socket is
    // made there.
    const int service = service_pid();
    ASSERT_NE(service, 0) << host.started.out;
    udp_socket own;
    own.fd = socket_in_namespace_of(service);
    const uint16_t port = own.bind_any();
    ASSERT_NE(port, 0);
    const std::string program = own_program_name();
    ASSERT_FALSE(program.empty());
    ASSERT_EQ(run({ndisframe, "route", "0001"}).code, 0);
    kez_says("gset udp_timeout 600000");
    const bytes peer = {1, 2, 3, 4};
    // The first frame opens the port.
    ASSERT_EQ(host.inject({udp_flow_frame(true, peer, port, 4000, bytes(20, 'a'))}, true), 0);
    ASSERT_NE(kez_says("ports").find("is_port_open=1"), std::string::npos);

    // Each round starts a new flow from the port: a flow whose owner is not
    // known asks the service for a snapshot, and a flow started after the
    // snapshot arrived finds its owner at once. The rounds only end a hang.
    std::string found, cons;
    for (uint16_t round = 0; round < 120 && found.empty(); ++round) {
        const uint16_t remote_port = uint16_t(4001 + round);
        ASSERT_EQ(host.inject({udp_flow_frame(true, peer, port, remote_port, bytes(20, 'b'))}, true), 0);
        cons = kez_says("0 cons");
        const std::string row = row_of(cons, port, remote_port);
        ASSERT_FALSE(row.empty()) << cons;
        if (row.find(" " + program + " ") != std::string::npos)
            found = row;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_FALSE(found.empty()) << cons << "\n" << kez_says("tvstat");
    // The deliveries are counted, and so are the owner requests.
    const std::string tvstat = kez_says("tvstat");
    EXPECT_EQ(tvstat.find("TCPview infos delivered        0\n"), std::string::npos) << tvstat;
    EXPECT_EQ(tvstat.find("UDP query events               0\n"), std::string::npos) << tvstat;
}

}  // namespace
