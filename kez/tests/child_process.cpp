// child_process.cpp: running a program of the build to its end.
#include "kez/tests/child_process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <mutex>

extern char** environ;

namespace kez_test {

namespace {

struct fd_pair {
    int read = -1, write = -1;
    bool make() { int f[2]; if (pipe2(f, O_CLOEXEC) != 0) return false; read = f[0]; write = f[1]; return true; }
};

void close_fd(int& fd)
{
    if (fd >= 0)
        close(fd);
    fd = -1;
}

// The parent side of a new terminal and the path of its child side.
int open_terminal(std::string& child_path)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0)
            close(master);
        return -1;
    }
    child_path = ptsname(master);
    return master;
}

// Copies of the build's programs that every user can run: the build may lie
// in a folder other users cannot enter (a checkout in a mode-0700 folder or
// in root's home), and a child that runs as another user must still find
// its program. One copy per program, in a folder of the temporary folder
// open to all, removed when the tests end.
class shared_copies {
public:
    ~shared_copies()
    {
        std::error_code ec;
        if (!folder.empty())
            std::filesystem::remove_all(folder, ec);
    }
    // The copy of the program, or the program itself when no copy can be made.
    std::string of(const std::string& program)
    {
        std::lock_guard<std::mutex> g(lock);
        auto known = copies.find(program);
        if (known != copies.end())
            return known->second;
        namespace fs = std::filesystem;
        std::error_code ec;
        if (folder.empty()) {
            std::string pattern = (fs::temp_directory_path(ec) / "korvalune-programs-XXXXXX").string();
            if (ec || !mkdtemp(pattern.data()))
                return program;
            folder = pattern;
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec, ec);
        }
        const fs::path to = folder / (std::to_string(copies.size()) + "-" + fs::path(program).filename().string());
        fs::copy_file(program, to, fs::copy_options::overwrite_existing, ec);
        if (!ec)
            fs::permissions(to, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec, ec);
        if (ec)
            return program;
        return copies[program] = to.string();
    }

private:
    std::mutex lock;
    std::filesystem::path folder;
    std::map<std::string, std::string> copies;
};

shared_copies& the_shared_copies()
{
    static shared_copies copies;
    return copies;
}

}  // namespace

outcome run_program(const std::string& given_program, const std::vector<std::string>& words,
                    const run_options& options)
{
    outcome o;
    const std::string program = options.user >= 0 ? the_shared_copies().of(given_program) : given_program;
    std::vector<std::string> copy = words;
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (auto& w : copy)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    // The child's environment, made before the fork: the inherited one
    // without the names that the options change, then what they set.
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool changed = false;
        for (const std::string& c : options.environment)
            changed = changed || entry.rfind(c.substr(0, c.find('=')) + "=", 0) == 0;
        if (!changed)
            env_text.push_back(entry);
    }
    for (const std::string& c : options.environment)
        if (c.find('=') != std::string::npos)
            env_text.push_back(c);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    fd_pair out, err, in;
    std::string terminal;
    if (options.terminal_out) {
        // The child side is opened here, so that it is open from the start
        // to the child's end: a terminal without one reads as closed.
        out.read = open_terminal(terminal);
        if (out.read >= 0)
            out.write = open(terminal.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t;
        if (out.write < 0 || tcgetattr(out.write, &t) != 0) {
            close_fd(out.read), close_fd(out.write);
            return o;
        }
        cfmakeraw(&t);
        tcsetattr(out.write, TCSANOW, &t);
    } else if (!out.make()) {
        return o;
    }
    if (!err.make() || !in.make()) {
        close_fd(out.read), close_fd(out.write), close_fd(err.read), close_fd(err.write);
        return o;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out.write, STDOUT_FILENO);
        dup2(err.write, STDERR_FILENO);
        dup2(in.read, STDIN_FILENO);
        if (options.user >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(gid_t(options.user)) != 0 || setuid(uid_t(options.user)) != 0))
            _exit(cannot_change_user);
        if (!options.folder.empty() && chdir(options.folder.c_str()) != 0)
            _exit(127);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close_fd(out.write);
    close_fd(err.write);
    close_fd(in.read);
    if (pid < 0) {
        close_fd(out.read), close_fd(err.read), close_fd(in.write);
        return o;
    }
    // The input is small: it fits the pipe, so it is written at once.
    std::signal(SIGPIPE, SIG_IGN);
    if (!options.input.empty())
        (void)!write(in.write, options.input.data(), options.input.size());
    close_fd(in.write);

    // Both streams are drained together, so a child that fills one while
    // the other is read cannot stall. A terminal reports EIO once the child
    // side is closed.
    pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
    std::string* into[2] = {&o.out, &o.err};
    int open_streams = 2;
    while (open_streams > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                into[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.exit_code = WEXITSTATUS(status);
    return o;
}

}  // namespace kez_test
