// machine_root.cpp: the machine_root tool: "--prepare" makes or opens the
// machine root and prints its path; "--path" only prints it; "--serving"
// tells whether a kernel host serves devices on it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/machine/root.h"

namespace {

// True when something accepts connections on the socket at path.
bool answers(const std::filesystem::path& path)
{
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string p = path.string();
    if (p.size() >= sizeof a.sun_path)
        return false;
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The device sockets of the root that answer, one a line; 0 when one does.
int serving(const std::filesystem::path& root)
{
    int result = 1;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(root / "objects" / "devices", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->is_socket(ec) && answers(it->path())) {
            std::printf("%s\n", it->path().c_str());
            result = 0;
        }
    }
    return result;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string_view what = argc == 2 ? argv[1] : "";
    if (what != "--prepare" && what != "--path" && what != "--serving") {
        std::fprintf(stderr, "usage: machine_root --prepare | --path | --serving\n");
        return 2;
    }
    std::filesystem::path root = machine::root_path();
    if (what == "--serving")
        return serving(root);
    if (what == "--prepare") {
        nt::status st = machine::prepare_root(root);
        if (!nt::success(st)) {
            std::fprintf(stderr, "machine_root: cannot prepare %s (status 0x%08x)\n", root.c_str(), nt::code(st));
            return 1;
        }
    }
    std::printf("%s\n", root.c_str());
    return 0;
}
