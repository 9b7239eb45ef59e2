// service_control.cpp: the control side of the service control manager:
// registration in the Services key, start as a process of its own, controls
// over the service's socket, status queries and deletion.
#include "platform/win32/service/service.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/process/program_runnable.h"
#include "platform/win32/registry/registry.h"
#include "platform/win32/security/token.h"
#include "platform/win32/service/service_state.h"
#include "platform/win32/sync/win_error.h"

namespace win {

// Behind both kinds of handle: manager tells them apart, and name is filled in only for a service.
// It keeps no registry key open; each call finds the key again by name, so a handle can outlive
// its service and its calls must cope with a missing key.
struct sc_object {
    bool manager = false;
    std::u16string name;
    uint32_t access = 0;   // the rights granted at open, generic ones mapped
};

namespace {

constexpr auto start_timeout = std::chrono::seconds(30);
// In seconds, and set on the socket for each single send and receive, not for the whole exchange.
constexpr auto control_timeout_s = 30;

// Returns false in every case, so that a caller can set the error and leave in one expression, as
// in "return ok || fail(code)".
bool fail(uint32_t error)
{
    set_last_error(error);
    return false;
}

// Generic rights and what they mean for the manager and for a service.
constexpr uint32_t generic_read = 0x80000000, generic_write = 0x40000000, generic_execute = 0x20000000,
                   generic_all = 0x10000000, maximum_allowed = 0x02000000;
struct generic_mapping {
    uint32_t read, write, execute, all;
};
// Read is 0x20000 | 0x10 | 0x4: read control, lock status and enumerate, all of which a standard
// user has. Execute is 0x20000 | 0x8 | 0x1, and 0x8 is not among user_manager_rights, so a
// standard user who asks for generic_execute is refused.
constexpr generic_mapping manager_mapping{0x20014, 0x20022, 0x20009, sc_manager_all_access};
// Write contains service_change_config (0x2), and execute contains start, stop, pause/continue and
// user-defined controls (0x10, 0x20, 0x40, 0x100).
constexpr generic_mapping service_mapping{0x2008D, 0x20002, 0x20170, service_all_access};

// What a standard user has: the manager's connect, enumerate and lock
// status; a service's status and configuration, interrogate, user-defined
// controls and its security descriptor.
constexpr uint32_t user_manager_rights = sc_manager_connect | sc_manager_enumerate_service |
                                         sc_manager_query_lock_status | 0x20000;
// Together 0x2018D. The generic read set 0x2008D fits inside it; the execute set 0x20170 does not,
// since start, stop and pause (0x70) are left out.
constexpr uint32_t user_service_rights = service_query_config | service_query_status |
                                         service_enumerate_dependents | service_interrogate |
                                         service_user_defined_control | service_read_control;

// Root, a member of the machine's administrators (the caller's effective
// token), or the host user that owns the machine root: the one who made
// the machine may do everything with it, as its files let it anyway.
bool caller_administers_machine()
{
    if (::geteuid() == 0)
        return true;
    // A failed stat is no refusal; the decision then falls to the group membership below.
    struct stat st {};
    if (::stat(machine::root_path().c_str(), &st) == 0 && st.st_uid == ::geteuid())
        return true;
    sid admins;
    // Goes in as the room in admins and comes back as the length of the SID.
    uint32_t size = sizeof admins;
    bool member = false;
    return create_well_known_sid(well_known_sid_type::builtin_administrators, nullptr, &admins, &size) &&
           check_token_membership(nullptr, &admins, &member) && member;
}

// The rights an open gets, generic ones mapped; false (error_access_denied)
// when it asks for one the caller does not have.
bool grant(uint32_t requested, const generic_mapping& map, uint32_t user_rights, uint32_t& granted)
{
    // The ceiling for this caller: the whole object for an administrator, the fixed standard set
    // for others.
    const uint32_t all = caller_administers_machine() ? map.all : user_rights;
    // The generic bits and maximum_allowed are only requests for other rights. They are taken out
    // here and replaced below by specific ones, so a granted mask never contains them and later
    // checks can compare plain bits.
    uint32_t wanted = requested & ~(generic_read | generic_write | generic_execute | generic_all | maximum_allowed);
    if (requested & generic_read) wanted |= map.read;
    if (requested & generic_write) wanted |= map.write;
    if (requested & generic_execute) wanted |= map.execute;
    if (requested & generic_all) wanted |= map.all;
    // Adds just what the caller may have, so this bit alone never causes a refusal.
    if (requested & maximum_allowed) wanted |= all;
    // All or nothing: one right above the ceiling refuses the whole open, and granted stays
    // untouched. A standard user asking for query status and stop (0x24) gets no handle, not one
    // with 0x4.
    if (wanted & ~all)
        return fail(error_access_denied);
    granted = wanted;
    return true;
}

// The handle is a service's and carries the right.
bool service_may(sc_handle service, uint32_t right)
{
    if (!service || service->manager)
        return fail(error_invalid_handle);
    // Every bit of right must be present, so a check for service_all_access passes only for a
    // handle that holds the full 0xF01FF.
    return (service->access & right) == right || fail(error_access_denied);
}

bool set_string(hkey key, const char16_t* value, std::u16string_view text, uint32_t type = reg_sz)
{
    // A view need not end in a zero, so the copy supplies one. The byte count includes it: "abc"
    // is stored as (3 + 1) * 2 = 8 bytes.
    std::u16string z(text);
    return reg_set_value_ex_w(key, value, 0, type, reinterpret_cast<const uint8_t*>(z.c_str()),
                              uint32_t((z.size() + 1) * 2)) == 0;
}

bool set_dword(hkey key, const char16_t* value, uint32_t v)
{
    return reg_set_value_ex_w(key, value, 0, reg_dword, reinterpret_cast<const uint8_t*>(&v), 4) == 0;
}

bool key_exists(std::u16string_view name)
{
    hkey key = nullptr;
    // Whatever the reason, a key that does not open for reading counts as missing.
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(name).c_str(), 0, key_read, &key) != 0)
        return false;
    reg_close_key(key);
    return true;
}

// The key's Type names a driver (kernel or file system).
bool is_driver(std::u16string_view name)
{
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(name).c_str(), 0, key_read, &key) != 0)
        return false;
    uint32_t type = 0, size = sizeof type, kind = 0;
    // The value counts only when it is stored as a 32-bit number; a missing or differently typed
    // Type makes the service an ordinary program.
    const bool read =
        reg_query_value_ex_w(key, u"Type", nullptr, &kind, reinterpret_cast<uint8_t*>(&type), &size) == 0 &&
        kind == reg_dword;
    reg_close_key(key);
    return read && (type & (service_kernel_driver | service_file_system_driver)) != 0;
}

bool read_command_line(std::u16string_view name, std::u16string& out)
{
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(name).c_str(), 0, key_read, &key) != 0)
        return false;
    std::vector<char16_t> buf(2048);
    uint32_t size = uint32_t(buf.size() * 2), type = 0;
    // Both string types occur: create_service_w stores the path as reg_expand_sz,
    // change_service_config_w as reg_sz.
    const bool ok = reg_query_value_ex_w(key, u"ImagePath", nullptr, &type, reinterpret_cast<uint8_t*>(buf.data()),
                                         &size) == 0 &&
                    (type == reg_sz || type == reg_expand_sz);
    reg_close_key(key);
    if (!ok)
        return false;
    // The size comes back in bytes, hence the halving to UTF-16 units. It may count the stored
    // terminator, which the loop below strips so that it does not end up in the last argument.
    out.assign(buf.data(), size / 2);
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return true;
}

// The words of a command line: a double-quoted stretch keeps its blanks.
std::vector<std::u16string> split_command_line(std::u16string_view line)
{
    std::vector<std::u16string> words;
    std::u16string word;
    // "have" records that a word has begun even if it is still empty, so a pair of quotes with
    // nothing between them yields an empty argument while a run of blanks yields none.
    bool quoted = false, have = false;
    for (char16_t c : line) {
        if (c == u'"') {
            // Quotes are dropped and may open in the middle of a word: a"b c"d becomes the one
            // word ab cd. A backslash is an ordinary character, and a quote left open runs to the
            // end of the line.
            quoted = !quoted;
            have = true;
        } else if ((c == u' ' || c == u'\t') && !quoted) {
            if (have)
                words.push_back(word);
            word.clear();
            have = false;
        } else {
            word += c;
            have = true;
        }
    }
    if (have)
        words.push_back(word);
    return words;
}

// The host file of the program: a host path as it stands, a Windows path
// through the machine root; "x.exe" may be the file "x".
bool program_file(const std::u16string& program, std::string& out)
{
    std::filesystem::path host;
    if (!program.empty() && program[0] == u'/') {
        machine::to_utf8(program, out);
        host = out;
    } else if (!nt::success(machine::map_path(program, host))) {
        return false;
    }
    std::error_code ec;
    // The name with its extension wins; only when that file is missing is the bare name tried. The
    // error_code forms keep a failing file system call from throwing.
    if (!std::filesystem::exists(host, ec) && host.extension() == ".exe")
        host.replace_extension();
    if (!std::filesystem::exists(host, ec))
        return false;
    out = host.string();
    return true;
}

// Tells whether a listener is behind the socket file by connecting and hanging up without sending
// a request. The mere existence of the file would prove nothing, as it can outlast the process
// that bound it.
bool socket_answers(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Starts the program in a session of its own, detached from the caller (a
// grandchild, so that no caller has to reap it). Its start-pending status
// is published by the process itself before the program runs, so that its
// own first report cannot be overwritten. The process id, or 0.
int32_t spawn_service(const std::u16string& name, const std::vector<std::string>& args)
{
    const std::string status_path = scm::run_file(name, ".status").string();
    const std::string temp_path = status_path + ".start";
    const std::string log_path = scm::run_file(name, ".log").string();
    std::string narrow_name;
    machine::to_utf8(name, narrow_name);
    std::vector<std::string> env_text;
    // Inherited values of the two variables are left out, so that the service sees just the ones
    // added below. The lengths 15 and 23 include the equals sign, so a longer variable name with
    // the same beginning is kept.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "KORVALUNE_ROOT=", 15) != 0 && std::strncmp(*e, "KORVALUNE_SERVICE_NAME=", 23) != 0)
            env_text.push_back(*e);
    env_text.push_back("KORVALUNE_ROOT=" + machine::root_path().string());
    env_text.push_back("KORVALUNE_SERVICE_NAME=" + narrow_name);
    // These arrays point into args and env_text. They are filled only after env_text is complete,
    // because a later push_back could move its strings and leave the pointers dangling.
    std::vector<char*> argv, envp;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // Carries the service's process id back from the middle process, since the caller's own fork
    // only tells it the id of the middle one. Close-on-exec keeps both ends out of the service
    // program.
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return 0;
    const pid_t middle = ::fork();
    if (middle < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return 0;
    }
    if (middle == 0) {
        ::setsid();
        const pid_t service = ::fork();
        // The middle process hands over the id, 0 if the second fork failed, and exits at once. It
        // leaves through _exit so that the caller's exit handlers and buffered output do not run a
        // second time.
        if (service != 0) {
            int32_t id = service > 0 ? service : 0;
            (void)!::write(pipe_fds[1], &id, sizeof id);
            ::_exit(0);
        }
        // From here on this is the service's own process. The record carries its process id, by
        // which start_service_w tells this run's reports from those of an earlier one.
        scm::status_record r;
        r.pid = ::getpid();
        r.status.service_type = service_win32_own_process;
        r.status.current_state = service_start_pending;
        r.status.wait_hint = 30000;
        // Written to a side file and renamed into place, so that a reader finds either the old
        // record or the complete new one. If the side file cannot be opened, the program still
        // starts, without this first status.
        const int sfd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (sfd >= 0) {
            (void)!::write(sfd, &r, sizeof r);
            ::close(sfd);
            ::rename(temp_path.c_str(), status_path.c_str());
        }
        const int null_fd = ::open("/dev/null", O_RDONLY);
        const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (null_fd >= 0)
            ::dup2(null_fd, 0);
        // The log is opened for appending, so output of earlier runs is kept. If the program
        // cannot be executed, the process ends with code 127 and the waiting start sees it gone.
        if (log_fd >= 0) {
            ::dup2(log_fd, 1);
            ::dup2(log_fd, 2);
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    int32_t id = 0;
    // A short read means that the middle process ended without reporting an id; it is treated like
    // a failed fork.
    if (::read(pipe_fds[0], &id, sizeof id) != ssize_t(sizeof id))
        id = 0;
    ::close(pipe_fds[0]);
    // Reaps the middle process, which exits right after its write, so this wait is short. The
    // service itself is then no child of the caller.
    int st;
    ::waitpid(middle, &st, 0);
    return id;
}

// Writes the final report on behalf of a process that could not do so itself. The pid ties the
// record to that run, and exit_code tells later queries why it ended.
void publish_stopped(const std::u16string& name, int32_t pid, uint32_t exit_code)
{
    scm::status_record r;
    r.pid = pid;
    r.status.service_type = service_win32_own_process;
    r.status.current_state = service_stopped;
    r.status.win32_exit_code = exit_code;
    scm::write_status(name, r);
}

// An exclusive lock on the service's starts and deletions, across processes.
class start_lock {
public:
    // Blocks until the present holder lets go. Close-on-exec matters here: a flock lock belongs to
    // the open file, which forked children share, so without it a started service would keep its
    // own lock for as long as it runs.
    explicit start_lock(std::u16string_view name)
        : fd(::open(scm::run_file(name, ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644))
    {
        if (fd >= 0)
            ::flock(fd, LOCK_EX);
    }
    ~start_lock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // A copy would close the same descriptor a second time and could drop the lock while the
    // original still relies on it.
    start_lock(const start_lock&) = delete;
    start_lock& operator=(const start_lock&) = delete;

private:
    int fd;
};

// One connection per control: the request goes out as raw bytes and the reply comes back the same
// way, so both ends must agree on the layout of the structs. On failure reply may be partly filled
// and must not be used.
bool send_control(const std::u16string& name, const scm::control_request& request, scm::control_reply& reply)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return fail(error_not_enough_memory);
    timeval tv{control_timeout_s, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, scm::run_file(name, ".sock").c_str(), sizeof a.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // A socket this user may not use is a refusal, not a service that
        // went away: the status said it runs.
        const int why = errno;
        ::close(fd);
        return fail(why == EACCES || why == EPERM ? error_access_denied : error_service_not_active);
    }
    // Without MSG_NOSIGNAL a service that has just closed its end would raise SIGPIPE, which by
    // default ends the calling process.
    if (::send(fd, &request, sizeof request, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
        ::close(fd);
        return fail(error_service_not_active);
    }
    size_t got = 0;
    auto* p = reinterpret_cast<uint8_t*>(&reply);
    // A stream may deliver the reply in pieces, so reading goes on until the struct is full. Zero
    // (the peer closed) and a negative result (timeout or error) both end the loop, and both are
    // reported as error_service_request_timeout.
    while (got < sizeof reply) {
        const ssize_t n = ::recv(fd, p + got, sizeof reply - got, 0);
        if (n <= 0)
            break;
        got += size_t(n);
    }
    ::close(fd);
    if (got != sizeof reply)
        return fail(error_service_request_timeout);
    return true;
}

// The right a handle needs for a control: the standard ones their own,
// user-defined ones (128 to 255) theirs; the others are the system's to send
// (power, session, device events), so they need every right.
uint32_t control_right(uint32_t control)
{
    switch (control) {
    case service_control_stop: return service_stop;
    case service_control_pause: case 3: case 6: case 7: case 8: case 9: case 10: return service_pause_continue;
    case service_control_interrogate: return service_interrogate;
    // 200, for instance, needs only service_user_defined_control, which a standard user can have;
    // service_control_powerevent (13) needs service_all_access.
    default: return control >= 128 && control <= 255 ? service_user_defined_control : service_all_access;
    }
}

// The accept bit a standard control needs; 0 for those every service takes.
uint32_t accept_bit(uint32_t control)
{
    switch (control) {
    case service_control_stop: return service_accept_stop;
    case service_control_pause: case 3: return 0x2;
    case 5: return 0x4;
    case 6: return 0x8;
    case 7: case 8: case 9: case 10: return 0x10;
    case 11: return 0x20;
    case service_control_powerevent: return service_accept_power_event;
    case service_control_sessionchange: return service_accept_session_change;
    case 15: return 0x100;
    // Interrogate and user-defined controls end up here: with no bit to test, they are sent to any
    // service that is not stopped.
    default: return 0;
    }
}

}  // namespace

sc_handle open_sc_manager_w(const char16_t* machine_name, const char16_t* database, uint32_t access)
{
    // An empty string counts as null for both names.
    if ((machine_name && *machine_name) || (database && *database)) {
        set_last_error(error_invalid_parameter);
        return nullptr;
    }
    uint32_t granted = 0;
    // Connect is added to whatever was asked for, so even an access of 0 gives a handle that can
    // open services.
    if (!grant(access | sc_manager_connect, manager_mapping, user_manager_rights, granted))
        return nullptr;
    auto* h = new sc_object;
    h->manager = true;
    h->access = granted;
    return h;
}

sc_handle create_service_w(sc_handle manager, const char16_t* name, const char16_t* display_name,
                           uint32_t access, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                           const char16_t* command_line)
{
    if (!manager || !manager->manager || !name || !*name || !command_line) {
        set_last_error(manager ? error_invalid_parameter : error_invalid_handle);
        return nullptr;
    }
    uint32_t granted = 0;
    // The first test looks at what the manager handle was opened with, the second at what the new
    // service handle asks for. Both come before the key is made, so a refusal leaves nothing in
    // the registry.
    if (!(manager->access & sc_manager_create_service) ||
        !grant(access, service_mapping, user_service_rights, granted)) {
        set_last_error(error_access_denied);
        return nullptr;
    }
    const std::u16string n(name);
    // A service that waits for its removal still has its key, so its name stays taken until it has
    // stopped.
    if (key_exists(n)) {
        set_last_error(scm::marked_for_delete(n) ? error_service_marked_for_delete : error_service_exists);
        return nullptr;
    }
    hkey key = nullptr;
    if (reg_create_key_ex_w(hkey_local_machine, scm::service_key_path(n).c_str(), 0, nullptr,
                            reg_option_non_volatile, key_all_access, nullptr, &key, nullptr) != 0) {
        set_last_error(error_access_denied);
        return nullptr;
    }
    // The chain stops at the first value that fails to write. The command line is stored as given;
    // it is split and looked up only when the service starts.
    const bool ok = set_dword(key, u"Type", service_type) && set_dword(key, u"Start", start_type) &&
                    set_dword(key, u"ErrorControl", error_control) &&
                    set_string(key, u"ImagePath", command_line, reg_expand_sz) &&
                    set_string(key, u"DisplayName", display_name ? display_name : name) &&
                    set_string(key, u"ObjectName", u"LocalSystem");
    reg_close_key(key);
    // key_exists looks only for the key, so a half-written one would pass for a registered
    // service; it is taken away again.
    if (!ok) {
        scm::remove_service(n);
        set_last_error(error_access_denied);
        return nullptr;
    }
    // A fresh registration starts with no run behind it.
    std::error_code ec;
    std::filesystem::remove(scm::run_file(n, ".status"), ec);
    return new sc_object{false, n, granted};
}

sc_handle open_service_w(sc_handle manager, const char16_t* name, uint32_t access)
{
    if (!manager || !manager->manager) {
        set_last_error(error_invalid_handle);
        return nullptr;
    }
    if (!name || !key_exists(name)) {
        set_last_error(error_service_does_not_exist);
        return nullptr;
    }
    // Existence was tested first, so a missing service is reported as missing even to a caller who
    // lacks the rights.
    uint32_t granted = 0;
    if (!grant(access, service_mapping, user_service_rights, granted))
        return nullptr;
    return new sc_object{false, name, granted};
}

bool close_service_handle(sc_handle h)
{
    if (!h)
        return fail(error_invalid_handle);
    // Frees the handle only; the service, its key and its process stay as they are. The pointer
    // must not be used afterwards.
    delete h;
    return true;
}

bool change_service_description_w(sc_handle service, const char16_t* description)
{
    if (!service_may(service, service_change_config))
        return false;
    hkey key = nullptr;
    // The key was there when the handle was opened, so a failure to open it now is reported as a
    // service on its way out.
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(service->name).c_str(), 0, key_write, &key) != 0)
        return fail(error_service_marked_for_delete);
    // A null description stores an empty string; the value itself is not removed.
    const bool ok = set_string(key, u"Description", description ? description : u"");
    reg_close_key(key);
    return ok || fail(error_access_denied);
}

bool change_service_config_w(sc_handle service, uint32_t service_type, uint32_t start_type, uint32_t error_control,
                             const char16_t* command_line)
{
    if (!service_may(service, service_change_config))
        return false;
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(service->name).c_str(), 0, key_write, &key) != 0)
        return fail(error_service_marked_for_delete);
    bool ok = true;
    const std::pair<const char16_t*, uint32_t> numbers[] = {
        {u"Type", service_type}, {u"Start", start_type}, {u"ErrorControl", error_control}};
    // Each write stands before "&& ok", so one failure does not skip the remaining values, and
    // those already written stay. With start_type 3 and service_no_change for the other two, only
    // Start is rewritten.
    for (const auto& [name, value] : numbers)
        if (value != service_no_change)
            ok = reg_set_value_ex_w(key, name, 0, reg_dword, reinterpret_cast<const uint8_t*>(&value), 4) == 0 && ok;
    if (command_line)
        ok = set_string(key, u"ImagePath", command_line) && ok;
    reg_close_key(key);
    return ok || fail(error_access_denied);
}

bool change_service_restart_action(sc_handle service, uint32_t reset_period_s, uint32_t delay_ms)
{
    if (!service_may(service, service_change_config))
        return false;
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(service->name).c_str(), 0, key_write, &key) != 0)
        return fail(error_service_marked_for_delete);
    // reset period, reboot message and command (none), one action: restart (1) after the delay
    const uint32_t record[] = {reset_period_s, 0, 0, 1, 0, 1, delay_ms};
    // Seven 32-bit numbers, 28 bytes. A reset period of 86400 s and a delay of 60000 ms are stored
    // as 86400, 0, 0, 1, 0, 1, 60000.
    const bool ok = reg_set_value_ex_w(key, u"FailureActions", 0, reg_binary,
                                       reinterpret_cast<const uint8_t*>(record), sizeof record) == 0;
    reg_close_key(key);
    return ok || fail(error_access_denied);
}

// Checks, spawns and then polls until the dispatcher's socket answers, the process ends or the
// time is up. The caller's arguments are not used: the program gets only those in ImagePath.
bool start_service_w(sc_handle service, uint32_t, const char16_t**)
{
    if (!service_may(service, service_start))
        return false;
    const std::u16string& name = service->name;
    // Taken before the checks and held until the return. A second start waits here and then finds
    // a state other than stopped, and delete_service cannot remove the key halfway through.
    start_lock guard(name);
    if (!key_exists(name))
        return fail(error_service_does_not_exist);
    if (scm::marked_for_delete(name))
        return fail(error_service_marked_for_delete);
    if (scm::current_status(name).current_state != service_stopped)
        return fail(error_service_already_running);
    // A driver runs once a kernel host has loaded it, which the host does at
    // its own start; its image is no program to start here.
    if (is_driver(name))
        return fail(error_not_supported);
    std::u16string line;
    if (!read_command_line(name, line))
        return fail(error_file_not_found);
    const std::vector<std::u16string> words = split_command_line(line);
    // Slot 0 is there from the beginning, so that program_file can put the resolved host path in
    // it; the other words follow as they stand.
    std::vector<std::string> args(1);
    if (words.empty() || !program_file(words[0], args[0]))
        return fail(error_file_not_found);
    make_program_runnable(args[0]);
    for (size_t i = 1; i < words.size(); ++i) {
        std::string a;
        machine::to_utf8(words[i], a);
        args.push_back(a);
    }
    const std::filesystem::path sock = scm::run_file(name, ".sock");
    std::error_code ec;
    // A socket file left by an earlier run goes first, so that an answer in the loop below comes
    // from this start.
    std::filesystem::remove(sock, ec);
    const int32_t pid = spawn_service(name, args);
    if (!pid)
        return fail(error_not_enough_memory);
    const auto deadline = std::chrono::steady_clock::now() + start_timeout;
    for (;;) {
        // The connection is the sign of success, whatever the status says; the service may still
        // be start pending when this returns.
        if (socket_answers(sock))
            return true;
        scm::status_record r;
        // A stopped status counts only when this start's process wrote it: the
        // previous run's last report stays until the new process's first one.
        if (!scm::process_alive(pid) ||
            (scm::read_status(name, r) && r.pid == pid && r.status.current_state == service_stopped)) {
            // A stopped report by the process itself is kept, with its own exit code. Only a
            // process that ended without one gets the record with error_process_aborted.
            if (!scm::read_status(name, r) || r.pid != pid || r.status.current_state != service_stopped)
                publish_stopped(name, pid, error_process_aborted);
            return fail(error_process_aborted);
        }
        // Reached only while the process is alive but not listening. It is ended first and then
        // recorded as stopped, so that the next start is not turned away as already running.
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            publish_stopped(name, pid, error_service_request_timeout);
            return fail(error_service_request_timeout);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool control_service_event(sc_handle service, uint32_t control, uint32_t event_type, uint32_t session_id,
                           service_status* status)
{
    if (!service_may(service, control_right(control)))
        return false;
    // The caller's status is filled before the state checks, so a control refused below still
    // tells what state the service is in. The reply's status replaces it once the service has
    // answered.
    const service_status now = scm::current_status(service->name);
    if (status)
        *status = now;
    if (now.current_state == service_stopped)
        return fail(error_service_not_active);
    const uint32_t bit = accept_bit(control);
    // A stop sent while the service is start pending and accepts nothing gives
    // error_service_cannot_accept_ctrl, as it may be accepted later; a running service without the
    // bit gives error_invalid_service_control.
    if (bit && !(now.controls_accepted & bit))
        return fail(now.current_state == service_running ? error_invalid_service_control
                                                         : error_service_cannot_accept_ctrl);
    scm::control_reply reply;
    if (!send_control(service->name, {control, event_type, session_id}, reply))
        return false;
    if (status)
        *status = reply.status;
    // The handler's refusal comes after the copy above, so status is current in that case too.
    if (reply.result)
        return fail(reply.result);
    return true;
}

bool control_service(sc_handle service, uint32_t control, service_status* status)
{
    return control_service_event(service, control, 0, 0, status);
}

bool query_service_status(sc_handle service, service_status* status)
{
    if (!status)
        return fail(error_invalid_handle);
    if (!service_may(service, service_query_status))
        return false;
    // The handle may be older than a deletion; without this test a removed service would be
    // answered with a status.
    if (!key_exists(service->name))
        return fail(error_service_does_not_exist);
    *status = scm::current_status(service->name);
    // A marked service whose process ended without its stop report goes now.
    if (status->current_state == service_stopped && scm::marked_for_delete(service->name))
        scm::remove_service(service->name);
    return true;
}

// A stopped service loses its key at once. One that still runs only gets DeleteFlag, and from then
// on further starts and deletions answer error_service_marked_for_delete.
bool delete_service(sc_handle service)
{
    if (!service_may(service, service_delete))
        return false;
    const std::u16string& name = service->name;
    // The same lock as in start_service_w, so no start can slip in between the status check and
    // the removal.
    start_lock guard(name);
    if (!key_exists(name))
        return fail(error_service_does_not_exist);
    if (scm::marked_for_delete(name))
        return fail(error_service_marked_for_delete);
    if (scm::current_status(name).current_state == service_stopped) {
        scm::remove_service(name);
        return true;
    }
    hkey key = nullptr;
    if (reg_open_key_ex_w(hkey_local_machine, scm::service_key_path(name).c_str(), 0, key_write, &key) != 0)
        return fail(error_access_denied);
    const bool ok = set_dword(key, u"DeleteFlag", 1);
    reg_close_key(key);
    // The service may have stopped in the meantime: then it is gone at once.
    if (ok && scm::current_status(name).current_state == service_stopped)
        scm::remove_service(name);
    return ok || fail(error_access_denied);
}

}  // namespace win
