// process.cpp: host processes behind process handles. A watcher thread per
// process waits on its pidfd, reaps a child of ours, takes the 32-bit exit
// code the child handed over and signals the kernel event that waits end on.
#include "platform/win32/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/nt/dispatcher.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/file/pipe.h"
#include "platform/win32/netsh/netsh_shell.h"
#include "platform/win32/process/program_path.h"
#include "platform/win32/process/program_runnable.h"
#include "platform/win32/sync/win_error.h"

extern char** environ;

namespace win {
namespace {

// What a child started here finds in its environment: its command line, the
// pipe for its exit code, and the process id both belong to (a grandchild
// that inherits the environment without being started here ignores them).
constexpr char command_line_var[] = "KORVALUNE_COMMAND_LINE=";
constexpr char exit_fd_var[] = "KORVALUNE_EXIT_FD=";
constexpr char owner_var[] = "KORVALUNE_PROCESS_OWNER=";
constexpr char root_var[] = "KORVALUNE_ROOT=";
constexpr size_t owner_digits = 10;

int pidfd_open(pid_t pid)
{
    return int(::syscall(SYS_pidfd_open, pid, 0));
}

struct process_state {
    pid_t pid = 0;
    int pidfd = -1;
    int exit_pipe = -1;   // read end of a child's exit-code pipe, -1 for an opened process
    int cancel = -1;      // eventfd: an opened process's last handle went
    bool own_child = false;
    nt::kevent ended;
    std::mutex lock;      // guards the two codes
    uint32_t exit_code = still_active;
    std::optional<uint32_t> terminated;

    process_state() { nt::initialize_event(&ended, nt::event_type::notification, false); }
    ~process_state()
    {
        for (int fd : {pidfd, exit_pipe, cancel})
            if (fd >= 0) ::close(fd);
    }
};

uint32_t code_of_status(int status)
{
    if (WIFEXITED(status)) return uint32_t(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGSEGV || sig == SIGBUS) return 0xC0000005;   // access violation
        if (sig == SIGABRT) return 3;                              // what abort() ends with there
    }
    return 1;
}

void watch(std::shared_ptr<process_state> s)
{
    pollfd fds[2] = {{s->pidfd, POLLIN, 0}, {s->cancel, POLLIN, 0}};
    for (;;) {
        const int n = ::poll(fds, s->cancel >= 0 ? 2 : 1, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[1].revents & POLLIN)) return;   // closed before it ended
        if (fds[0].revents) break;
    }
    uint32_t code = 0;
    if (s->own_child) {
        int status = 0;
        while (::waitpid(s->pid, &status, 0) < 0 && errno == EINTR) {
        }
        code = code_of_status(status);
        // The code is handed over as the exit begins; a process that dies by
        // a signal in the work of its exit did not end with it.
        uint32_t handed = 0;
        if (::read(s->exit_pipe, &handed, sizeof handed) == ssize_t(sizeof handed) && WIFEXITED(status)) code = handed;
    }
    {
        std::lock_guard<std::mutex> g(s->lock);
        s->exit_code = s->terminated.value_or(code);
    }
    nt::set_event(&s->ended);
}

class process_object final : public kernel_object {
public:
    explicit process_object(std::shared_ptr<process_state> s) : state(std::move(s)) {}
    ~process_object() override
    {
        // A child of ours is still reaped when it ends; an opened process is
        // no longer watched.
        if (!state->own_child) {
            const uint64_t one = 1;
            (void)!::write(state->cancel, &one, sizeof one);
        }
    }
    void* wait_object() noexcept override { return &state->ended; }
    std::shared_ptr<process_state> state;
};

// The main thread of a started process: it ends with the process.
class thread_object final : public kernel_object {
public:
    explicit thread_object(std::shared_ptr<process_state> s) : state(std::move(s)) {}
    void* wait_object() noexcept override { return &state->ended; }
    std::shared_ptr<process_state> state;
};

bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

bool starts_with(const char* text, const char* prefix)
{
    return std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// This process's own entry of the child variables, when they are its own.
const char* own_variable(const char* name)
{
    const char* owner = std::getenv(std::string(name, std::strlen(name) - 1).c_str());
    const char* pid_text = std::getenv("KORVALUNE_PROCESS_OWNER");
    if (!owner || !pid_text || std::strtoul(pid_text, nullptr, 10) != uint32_t(::getpid())) return nullptr;
    return owner;
}

}  // namespace

namespace {

// The host file of a program found in the PATH; empty when there is none.
std::string find_in_path(const char* name)
{
    const char* path = std::getenv("PATH");
    std::string_view rest = path ? path : "/usr/bin:/bin";
    while (!rest.empty()) {
        const size_t colon = rest.find(':');
        const std::string candidate = std::string(rest.substr(0, colon)) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

// The system's command interpreter, which no machine root holds: on the X11
// desktop the user's terminal opens in its place; headless a program that
// ends at once stands for it, and record gets the line that "terminal.log"
// of the root keeps once it started. The interpreter's own arguments are
// not carried over.
bool command_interpreter(const std::u16string& program, const std::u16string& line, const char16_t* directory,
                         std::string& host_program, std::string& record)
{
    if (!machine::names_equal(program, u"C:\\Windows\\System32\\cmd.exe") && !machine::names_equal(program, u"cmd.exe") &&
        !machine::names_equal(program, u"cmd"))
        return false;
    const char* gui = std::getenv("KORVALUNE_GUI");
    const char* display = std::getenv("DISPLAY");
    if (gui && std::string_view(gui) == "x11" && display && *display) {
        host_program = find_in_path("x-terminal-emulator");
        return !host_program.empty();
    }
    std::string line8, directory8;
    machine::to_utf8(line, line8);
    if (directory) machine::to_utf8(std::u16string_view(directory), directory8);
    record = line8 + " directory " + directory8 + "\n";
    host_program = find_in_path("true");
    return !host_program.empty();
}

// The system's network shell, which a machine root holds only where a test
// put one: its answer is made here, and the host's shell writes it to the
// child's standard output and ends with its code, as netsh would.
bool network_shell(const std::u16string& program, const std::vector<std::u16string>& words,
                   std::string& host_program, std::vector<std::string>& args)
{
    bool named = false;
    for (const char16_t* name : {u"netsh", u"netsh.exe", u"C:\\Windows\\System32\\netsh",
                                 u"C:\\Windows\\System32\\netsh.exe"})
        named = named || machine::names_equal(program, name);
    if (!named) return false;
    host_program = find_in_path("sh");
    if (host_program.empty()) return false;
    std::vector<std::string> command;
    for (size_t i = 1; i < words.size(); ++i) {
        std::string word;
        machine::to_utf8(words[i], word);
        command.push_back(std::move(word));
    }
    std::string output;
    const int code = netsh_command(command, output);
    args = {host_program, "-c", "printf '%s' \"$1\"; exit \"$2\"", "netsh", output, std::to_string(code)};
    return true;
}

}  // namespace

bool create_process_w(const char16_t* application_name, const char16_t* command_line, const security_attributes*,
                      const security_attributes*, bool inherit_handles, uint32_t, const void*,
                      const char16_t* current_directory, const startupinfo_w* startup, process_information* info)
{
    const std::u16string line = command_line ? command_line : u"";
    std::vector<std::u16string> words = split_command_line(line);
    const std::u16string program = application_name ? std::u16string(application_name)
                                   : words.empty()   ? std::u16string()
                                                     : words[0];
    if (program.empty() || !info) return fail(error_invalid_parameter);
    std::string host_program;
    std::string terminal_record;
    std::vector<std::string> args;   // set when the platform runs a program in the named one's place
    if (!program_file(program, host_program) && !network_shell(program, words, host_program, args)) {
        if (!command_interpreter(program, line, current_directory, host_program, terminal_record))
            return fail(error_file_not_found);
        words.resize(1);
    }
    make_program_runnable(host_program);
    std::string directory;
    if (current_directory && *current_directory) {
        std::filesystem::path host;
        std::error_code ec;
        if (!nt::success(machine::map_path(current_directory, host)) || !std::filesystem::is_directory(host, ec))
            return fail(error_directory);
        directory = host.string();
    }

    // Everything the child needs is made before the fork: between fork and
    // exec only async-signal-safe calls run.
    if (args.empty()) {
        args.push_back(host_program);
        for (size_t i = 1; i < words.size(); ++i) {
            std::string word;
            machine::to_utf8(words[i], word);
            args.push_back(std::move(word));
        }
    }
    int exit_pipe[2], exec_pipe[2];
    if (::pipe2(exit_pipe, O_CLOEXEC) != 0) return fail(error_not_enough_memory);
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        ::close(exit_pipe[0]);
        ::close(exit_pipe[1]);
        return fail(error_not_enough_memory);
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!starts_with(*e, command_line_var) && !starts_with(*e, exit_fd_var) && !starts_with(*e, owner_var) &&
            !starts_with(*e, root_var))
            env.emplace_back(*e);
    std::string line8;
    machine::to_utf8(line, line8);
    env.push_back(command_line_var + line8);
    env.push_back(exit_fd_var + std::to_string(exit_pipe[1]));
    env.push_back(owner_var + std::string(owner_digits, '0'));
    env.push_back(root_var + machine::root_path().string());
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* owner_digits_at = envp[envp.size() - 3] + std::strlen(owner_var);
    const int write_end = exit_pipe[1];
    const char* dir = directory.empty() ? nullptr : directory.c_str();
    // The child's standard descriptors: inheritable pipe ends it was given,
    // else the null device; -1 keeps the caller's.
    int standard[3] = {-1, -1, -1};
    int null_device = -1;
    if (startup && (startup->flags & startf_usestdhandles)) {
        const handle given[3] = {startup->std_input, startup->std_output, startup->std_error};
        for (int i = 0; i < 3; ++i) {
            bool inheritable = false;
            const int fd = pipe_descriptor(given[i], &inheritable);
            if (fd >= 0 && inherit_handles && inheritable) {
                standard[i] = fd;
                continue;
            }
            if (null_device < 0) null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            standard[i] = null_device;
        }
    }

    const pid_t pid = ::fork();
    if (pid == 0) {
        pid_t self = ::getpid();
        for (size_t i = owner_digits; i-- > 0; self /= 10) owner_digits_at[i] = char('0' + self % 10);
        ::fcntl(write_end, F_SETFD, 0);   // the one descriptor the child keeps
        for (int i = 0; i < 3; ++i) {
            if (standard[i] < 0) continue;
            if (standard[i] == i)
                ::fcntl(i, F_SETFD, 0);
            else
                ::dup2(standard[i], i);
        }
        if (!dir || ::chdir(dir) == 0) ::execve(argv[0], argv.data(), envp.data());
        const int e = errno;
        (void)!::write(exec_pipe[1], &e, sizeof e);
        ::_exit(127);
    }
    ::close(exit_pipe[1]);
    ::close(exec_pipe[1]);
    if (null_device >= 0) ::close(null_device);
    if (pid < 0) {
        ::close(exit_pipe[0]);
        ::close(exec_pipe[0]);
        return fail(error_not_enough_memory);
    }
    int exec_error = 0;
    const bool exec_failed = ::read(exec_pipe[0], &exec_error, sizeof exec_error) == ssize_t(sizeof exec_error);
    ::close(exec_pipe[0]);
    if (exec_failed) {
        ::waitpid(pid, nullptr, 0);
        ::close(exit_pipe[0]);
        return fail(exec_error == ENOENT ? error_file_not_found : error_access_denied);
    }

    auto s = std::make_shared<process_state>();
    s->pid = pid;
    s->own_child = true;
    s->exit_pipe = exit_pipe[0];
    ::fcntl(s->exit_pipe, F_SETFL, O_NONBLOCK);
    s->pidfd = pidfd_open(pid);
    if (s->pidfd < 0) {
        // Without a pidfd nothing could watch it: end it rather than leave it unwatched.
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return fail(error_not_enough_memory);
    }
    std::thread(watch, s).detach();
    if (!terminal_record.empty())
        std::ofstream(machine::root_path() / "terminal.log", std::ios::app) << terminal_record;
    info->process = insert_handle(std::make_shared<process_object>(s));
    info->thread = insert_handle(std::make_shared<thread_object>(s));
    info->process_id = uint32_t(pid);
    info->thread_id = uint32_t(pid);
    set_last_error(error_success);
    return true;
}

bool get_exit_code_process(handle process, uint32_t* code)
{
    auto p = reference_handle_as<process_object>(process);
    if (!p) return false;
    if (!code) return fail(error_invalid_parameter);
    std::lock_guard<std::mutex> g(p->state->lock);
    *code = p->state->exit_code;
    return true;
}

bool terminate_process(handle process, uint32_t exit_code)
{
    auto p = reference_handle_as<process_object>(process);
    if (!p) return false;
    process_state& s = *p->state;
    {
        std::lock_guard<std::mutex> g(s.lock);
        if (s.exit_code != still_active) return fail(error_access_denied);
        if (::syscall(SYS_pidfd_send_signal, s.pidfd, SIGKILL, nullptr, 0) != 0) return fail(error_access_denied);
        if (!s.terminated) s.terminated = exit_code;
    }
    return true;
}

handle open_process(uint32_t, bool, uint32_t process_id)
{
    const int fd = process_id ? pidfd_open(pid_t(process_id)) : -1;
    if (fd < 0) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    auto s = std::make_shared<process_state>();
    s->pid = pid_t(process_id);
    s->pidfd = fd;
    s->cancel = ::eventfd(0, EFD_CLOEXEC);
    std::thread(watch, s).detach();
    handle h = insert_handle(std::make_shared<process_object>(s));
    if (h) set_last_error(error_success);
    return h;
}

uint32_t get_process_id(handle process)
{
    auto p = reference_handle_as<process_object>(process);
    return p ? uint32_t(p->state->pid) : 0;
}

namespace {

// The host's words of a process: the program in quotes when it holds a
// blank, the others as they are, as a user would have typed them.
std::u16string joined_host_words(const std::string& cmdline_file)
{
    std::ifstream in(cmdline_file, std::ios::binary);
    std::vector<std::u16string> words;
    for (std::string word; std::getline(in, word, '\0');) {
        std::u16string w;
        machine::to_utf16(word, w);
        words.push_back(std::move(w));
    }
    return join_command_line(words);
}

// The command line a child of create_process_w got, from its initial
// environment, when the owner entry there names that process.
bool given_command_line(pid_t pid, std::u16string& out)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::string entry, line;
    bool have_line = false, owner = false;
    while (std::getline(in, entry, '\0')) {
        if (starts_with(entry.c_str(), command_line_var)) {
            line = entry.substr(std::strlen(command_line_var));
            have_line = true;
        } else if (starts_with(entry.c_str(), owner_var)) {
            owner = std::strtoul(entry.c_str() + std::strlen(owner_var), nullptr, 10) == uint32_t(pid);
        }
    }
    return have_line && owner && machine::to_utf16(line, out);
}

}  // namespace

const char16_t* get_command_line_w()
{
    static const std::u16string line = [] {
        std::u16string out;
        if (const char* given = own_variable(command_line_var)) {
            machine::to_utf16(given, out);
            return out;
        }
        return joined_host_words("/proc/self/cmdline");
    }();
    return line.c_str();
}

bool query_process_command_line(handle process, std::u16string& line)
{
    line.clear();
    auto p = reference_handle_as<process_object>(process);
    if (!p) return false;
    const pid_t pid = p->state->pid;
    if (given_command_line(pid, line)) return true;
    line = joined_host_words("/proc/" + std::to_string(pid) + "/cmdline");
    // An ended process (or a kernel thread) shows no words.
    if (line.empty()) return fail(error_partial_copy);
    return true;
}

namespace {

// The full 32-bit code for the parent that started this process.
void hand_over_exit_code(uint32_t code)
{
    if (const char* fd_text = own_variable(exit_fd_var)) {
        const int fd = int(std::strtol(fd_text, nullptr, 10));
        (void)!::write(fd, &code, sizeof code);
        ::close(fd);
    }
}

}  // namespace

void exit_process(uint32_t code)
{
    hand_over_exit_code(code);
    std::exit(int(code & 0xFF));
}

void terminate_current_process(uint32_t code)
{
    hand_over_exit_code(code);
    std::_Exit(int(code & 0xFF));
}

}  // namespace win
