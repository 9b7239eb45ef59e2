// window_remote_test.cpp: windows between processes: a second process (this
// program again, in a role) finds the window of a class, sends it data and
// is sent to back during that handling, and closes it; a process of another
// user can neither find nor reach it.
#include "platform/gui/window_remote.h"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/gui/headless.h"
#include "platform/gui/window_remote_wire.h"
#include "platform/gui/window_system.h"
#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"

// Starts this program again in a role named by WINDOW_REMOTE_ROLE and lets the two processes try
// to reach each other's windows. A parent test makes a window, calls start_role() and stays in
// run_loop() until a WM_CLOSE or the child's end posts a quit message, whose code tells which it
// was. Role tests hold the child's side and skip themselves without their role; the other tests
// skip when a role is set. a_saw and the b_saw variables carry what the window procedures received
// to the checks. The last tests need no child: they look at the window records on disk and send
// raw bytes to the server's socket.
extern char** environ;

namespace {

// Kept apart from wm_app, which a_proc sends back to the child. It wakes run_loop() when the child
// is gone, so a child that fails early cannot leave the parent waiting.
constexpr uint32_t child_ended = gui::wm_app + 5;
const std::u16string url_text = u"0 http://h/p";

bool in_role(const char* role)
{
    const char* r = std::getenv("WINDOW_REMOTE_ROLE");
    return r && std::string(r) == role;
}

// What the first process's window saw.
struct seen_by_a {
    std::u16string text;
    // Starts at 1 because the sender passes 0; a 0 afterwards shows that the record arrived.
    uintptr_t data = 1;
    gui::wparam sender = 0;
    gui::lresult answer_of_b = 0;
    int closes = 0;
} a_saw;

gui::lresult a_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    switch (message) {
    case gui::wm_copydata: {
        const auto* record = reinterpret_cast<const gui::copy_data_struct*>(l);
        a_saw.data = record->data;
        // The size counts bytes, so 24 bytes make 12 UTF-16 units. The text is copied because the
        // test reads it after this call has returned.
        a_saw.text.assign(static_cast<const char16_t*>(record->bytes), record->size / 2);
        a_saw.sender = w;
        // Back to the sender while it waits for this answer.
        a_saw.answer_of_b = gui::send_message_w(reinterpret_cast<gui::hwnd>(w), gui::wm_app, 7, 9);
        // The child expects this very value from its send_message_w.
        return 42;
    }
    case gui::wm_close:
        ++a_saw.closes;
        // Quit code 0 means closed by message, while 1 below means that the child ended first;
        // run_loop() returns the code.
        gui::post_quit_message(0);
        return 0;
    case child_ended: gui::post_quit_message(1); return 0;
    default: return gui::def_window_proc_w(window, message, w, l);
    }
}

// Filled by b_proc while the child is still inside its own send_message_w, and read right after
// that call.
gui::wparam b_saw_w = 0;
gui::lparam b_saw_l = 0;

gui::lresult b_proc(gui::hwnd window, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_app) {
        b_saw_w = w;
        b_saw_l = l;
        // Travels back to a_proc as answer_of_b.
        return 1234;
    }
    return gui::def_window_proc_w(window, message, w, l);
}

gui::hwnd make_window(const char16_t* class_name, gui::wnd_proc proc)
{
    gui::wnd_class_ex_w cls;
    cls.proc = proc;
    cls.class_name = class_name;
    gui::register_class_ex_w(&cls);
    return gui::create_window_ex_w(0, class_name, u"main", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
}

// Runs this program in a role; the waiter posts child_ended to the window
// when it ends and leaves its exit status.
std::thread start_role(const char* role, const char* filter, gui::hwnd window, int& status, uid_t as_user = 0)
{
    std::vector<std::string> env_text{std::string("WINDOW_REMOTE_ROLE=") + role,
                                      "WINDOW_REMOTE_PID=" + std::to_string(::getpid())};
    // The child inherits the rest of the environment, including a WINDOW_REMOTE_KEY set before the
    // call.
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // Pointers are taken only once env_text is complete; a later emplace_back could move the
    // strings and leave them dangling.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe", gtest_filter = std::string("--gtest_filter=") + filter;
    char* argv[] = {self.data(), gtest_filter.data(), nullptr};
    pid_t child = -1;
    // Zero means the same user and a plain spawn. Another user needs a fork, since the ids must
    // change between fork and exec.
    if (as_user) {
        child = ::fork();
        if (child == 0) {
            // The group goes first: once the user is no longer root, setgid would be refused.
            // _exit leaves without running the exit handlers copied from the parent.
            if (::setgid(as_user) != 0 || ::setuid(as_user) != 0) ::_exit(99);
            ::execve(argv[0], argv, env.data());
            ::_exit(98);
        }
    } else {
        ::posix_spawn(&child, argv[0], nullptr, nullptr, argv, env.data());
    }
    // status is held by reference, so the caller must keep it alive and join the thread before
    // reading it.
    return std::thread([child, window, &status] {
        // Stays -1 if no child was started, which WIFEXITED reports as false. The message is
        // posted in that case too, so the loop still ends.
        status = -1;
        if (child > 0) ::waitpid(child, &status, 0);
        gui::post_message_w(window, child_ended, 0, 0);
    });
}

int run_loop()
{
    gui::msg m;
    while (gui::get_message_w(&m, nullptr, 0, 0) > 0) gui::dispatch_message_w(&m);
    // get_message_w gives 0 for the quit message, whose w holds the code given to
    // post_quit_message.
    return int(m.w);
}

TEST(window_remote, role_second_instance)
{
    if (!in_role("second")) GTEST_SKIP() << "run by a_second_process_finds_sends_and_closes";
    const gui::hwnd own = make_window(u"Second", b_proc);
    ASSERT_NE(own, nullptr);
    const gui::hwnd a = gui::find_window_a("KORVALUNE CLASS", nullptr);
    ASSERT_NE(a, nullptr);
    // The class is matched without regard to case, and a title, when given, must match as well.
    EXPECT_EQ(gui::find_window_w(u"korvalune class", u"main"), a);
    EXPECT_EQ(gui::find_window_w(u"KORVALUNE CLASS", u"other"), nullptr);
    // Its class and process, and the enumeration of top-level windows, which
    // lists this process's own first.
    char16_t name[64];
    EXPECT_EQ(gui::get_class_name_w(a, name, 64), 15);
    EXPECT_EQ(std::u16string(name), u"KORVALUNE CLASS");
    // A buffer of 4 takes three characters and the terminator, and the result counts only the
    // characters.
    EXPECT_EQ(gui::get_class_name_w(a, name, 4), 3);
    EXPECT_EQ(std::u16string(name), u"KOR");
    uint32_t pid = 0;
    const uint32_t parent = uint32_t(std::atoi(std::getenv("WINDOW_REMOTE_PID")));
    // On Linux the main thread's id equals the process id, so thread and process both compare
    // equal to the parent's pid.
    EXPECT_EQ(gui::get_window_thread_process_id(a, &pid), parent);
    EXPECT_EQ(pid, parent);
    EXPECT_NE(gui::get_window_thread_process_id(own, &pid), 0u);
    EXPECT_EQ(pid, uint32_t(::getpid()));
    std::vector<gui::hwnd> tops;
    gui::enum_windows(
        [](gui::hwnd w, gui::lparam l) {
            // The callback captures nothing, so the vector reaches it through the lparam.
            // Returning true keeps the enumeration going.
            reinterpret_cast<std::vector<gui::hwnd>*>(l)->push_back(w);
            return true;
        },
        reinterpret_cast<gui::lparam>(&tops));
    EXPECT_NE(std::find(tops.begin(), tops.end(), own), tops.end());
    EXPECT_NE(std::find(tops.begin(), tops.end(), a), tops.end());
    EXPECT_LT(std::find(tops.begin(), tops.end(), own), std::find(tops.begin(), tops.end(), a));
    gui::copy_data_struct record;
    record.data = 0;
    record.size = uint32_t(url_text.size() * 2);
    record.bytes = url_text.data();
    // Blocks until a_proc answers. Meanwhile a_proc's own message to this window is handled here,
    // so b_saw_w and b_saw_l are set once the call returns.
    EXPECT_EQ(gui::send_message_w(a, gui::wm_copydata, reinterpret_cast<gui::wparam>(own),
                                  reinterpret_cast<gui::lparam>(&record)), 42);
    EXPECT_EQ(b_saw_w, 7u);
    EXPECT_EQ(b_saw_l, 9);
    // Messages outside the accepted set are refused.
    EXPECT_EQ(gui::send_message_w(a, gui::wm_user, 1, 2), 0);
    EXPECT_EQ(win::get_last_error(), win::error_access_denied);
    // Comes last, as it ends the parent's message loop.
    EXPECT_TRUE(gui::post_message_w(a, gui::wm_close, 0, 0));
}

TEST(window_remote, a_second_process_finds_sends_and_closes)
{
    if (std::getenv("WINDOW_REMOTE_ROLE")) GTEST_SKIP();
    machine::test_root root;
    gui::headless_reset();
    const gui::hwnd a = make_window(u"KORVALUNE CLASS", a_proc);
    ASSERT_NE(a, nullptr);
    int status = 0;
    std::thread waiter = start_role("second", "window_remote.role_second_instance", a, status);
    // The child posts its WM_CLOSE before it exits, so that quit code comes ahead of child_ended.
    EXPECT_EQ(run_loop(), 0);   // ended by the second instance's WM_CLOSE
    // The waiter writes status on its own thread; only the join makes it ready to read.
    waiter.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(a_saw.text, url_text);
    EXPECT_EQ(a_saw.data, 0u);
    EXPECT_NE(a_saw.sender, 0u);
    EXPECT_EQ(a_saw.answer_of_b, 1234);
    EXPECT_EQ(a_saw.closes, 1);
    // The child's exit message.
    gui::msg m;
    // Removed without dispatching: a_proc would answer child_ended with another quit message,
    // which could end the loop of a later test at once.
    while (gui::peek_message_w(&m, nullptr, 0, 0, gui::pm_remove)) {
    }
    EXPECT_TRUE(gui::destroy_window(a));
    // Another test registers the same class name again.
    gui::unregister_class_w(u"KORVALUNE CLASS", nullptr);
}

TEST(window_remote, role_stranger)
{
    if (!in_role("stranger")) GTEST_SKIP() << "run by another_user_can_neither_find_nor_reach";
    EXPECT_EQ(gui::find_window_a("KORVALUNE CLASS", nullptr), nullptr);
    // Straight to the socket: the server closes without an answer.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = gui::detail::remote_socket_name(std::atoi(std::getenv("WINDOW_REMOTE_PID")));
    // The first byte of sun_path stays zero, which on Linux marks an abstract socket name with no
    // file behind it.
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    // Abstract names have no terminator, so the length must end exactly at the name; further zero
    // bytes would count as part of it.
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    // A refused connection passes too, since nothing was reached.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        gui::detail::remote_request request;
        request.kind = gui::detail::remote_post;
        // The real handle of the parent's window, so a wrong key cannot be what turns the request
        // down.
        request.key = std::strtoull(std::getenv("WINDOW_REMOTE_KEY"), nullptr, 10);
        request.message = gui::wm_close;
        ::send(fd, &request, sizeof request, MSG_NOSIGNAL);
        char answer[16];
        // 0 means closed and -1 an error; a positive count would be an answer.
        EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
    }
    ::close(fd);
}

TEST(window_remote, another_user_can_neither_find_nor_reach)
{
    if (std::getenv("WINDOW_REMOTE_ROLE")) GTEST_SKIP();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    machine::test_root root;
    gui::headless_reset();
    // The record is shared by the tests of this process, and a close counted earlier would spoil
    // the check for zero.
    a_saw = seen_by_a{};
    const gui::hwnd a = make_window(u"KORVALUNE CLASS", a_proc);
    ASSERT_NE(a, nullptr);
    ::setenv("WINDOW_REMOTE_KEY", std::to_string(reinterpret_cast<uintptr_t>(a)).c_str(), 1);
    int status = 0;
    std::thread waiter = start_role("stranger", "window_remote.role_stranger", a, status, 65534);
    EXPECT_EQ(run_loop(), 1);   // ended by the child's end, never by its WM_CLOSE
    waiter.join();
    ::unsetenv("WINDOW_REMOTE_KEY");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(a_saw.closes, 0);
    EXPECT_TRUE(gui::destroy_window(a));
    gui::unregister_class_w(u"KORVALUNE CLASS", nullptr);
}

TEST(window_remote, records_come_and_go_with_top_level_windows)
{
    if (std::getenv("WINDOW_REMOTE_ROLE")) GTEST_SKIP();
    machine::test_root root;
    const auto folder = root.path() / "objects" / "windows";
    const auto count = [&] {
        std::error_code ec;
        size_t n = 0;
        // With an error code the iterator of a folder that does not exist is simply at its end,
        // and the count is 0.
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(folder, ec)) ++n;
        return n;
    };
    const size_t before = count();
    const gui::hwnd w = make_window(u"Listed", b_proc);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(count(), before + 1);
    // The permission bits must be exactly 0600, so other users cannot read a record.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(std::filesystem::status(e.path()).permissions() & std::filesystem::perms::all,
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A window of this process is found locally, not through its record.
    EXPECT_EQ(gui::find_window_w(u"listed", nullptr), w);
    EXPECT_TRUE(gui::destroy_window(w));
    EXPECT_EQ(count(), before);
    gui::unregister_class_w(u"Listed", nullptr);
    char16_t name[16] = u"x";
    EXPECT_EQ(gui::get_class_name_w(w, name, 16), 0) << "gone";
    // The process id may be left out by passing null.
    EXPECT_EQ(gui::get_window_thread_process_id(w, nullptr), 0u);
    // A remote handle nobody gave out reaches nothing.
    EXPECT_FALSE(gui::post_message_w(reinterpret_cast<gui::hwnd>(uintptr_t(0x7FFFFFF1)), gui::wm_close, 0, 0));
    EXPECT_EQ(gui::send_message_w(reinterpret_cast<gui::hwnd>(uintptr_t(0x7FFFFFF1)), gui::wm_app, 0, 0), 0);
    EXPECT_EQ(gui::get_class_name_w(reinterpret_cast<gui::hwnd>(uintptr_t(0x7FFFFFF1)), name, 16), 0);
}

// One raw exchange with this process's own window server: the bytes sent,
// then the write side closed; answers the bytes that came back.
std::string exchange(const std::string& bytes)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = gui::detail::remote_socket_name(::getpid());
    std::memcpy(address.sun_path + 1, name.data(), name.size());
    const socklen_t length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    std::string got;
    // A failed connection also gives an empty string, so silence alone does not show a running
    // server; the well-formed requests at the end of the test below do.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0) {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        char buffer[64];
        // Reads until the server closes its side, so an answer in several pieces is still
        // collected whole.
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, size_t(n));
    }
    if (fd >= 0) ::close(fd);
    return got;
}

// data_size is left as the caller set it, which lets a test announce more bytes than it sends.
std::string frame(const gui::detail::remote_request& r, const std::string& data = {})
{
    return std::string(reinterpret_cast<const char*>(&r), sizeof r) + data;
}

TEST(window_remote, hostile_requests_get_no_answer_and_leave_the_server_running)
{
    if (std::getenv("WINDOW_REMOTE_ROLE")) GTEST_SKIP();
    machine::test_root root;
    const gui::hwnd w = make_window(u"Target", b_proc);
    ASSERT_NE(w, nullptr);
    gui::detail::remote_request good;
    good.kind = gui::detail::remote_post;
    good.key = reinterpret_cast<uintptr_t>(w);
    good.message = gui::wm_app;
    good.w = 5;
    // Changes a copy of the good request, so a refusal can be put down to the fields changed.
    auto with = [&](auto change) {
        gui::detail::remote_request r = good;
        change(r);
        return r;
    };
    using request = gui::detail::remote_request;
    // Among these are a record cut after 20 bytes, data one byte over the limit, a WM_COPYDATA
    // posted instead of sent, and 100 bytes announced with 5 sent.
    const std::string silent[] = {
        frame(good).substr(0, 20),
        frame(with([](request& r) { r.magic = 0; })),
        frame(with([](request& r) { r.kind = 4; })),
        frame(with([](request& r) { r.data_size = gui::detail::remote_max_data + 1; })),
        frame(with([](request& r) { r.message = gui::wm_copydata; r.data_size = 4; }), "abcd"),
        frame(with([](request& r) { r.kind = gui::detail::remote_send; r.message = gui::wm_copydata; r.data_size = 100; }),
              "short"),
        std::string(4096, '\xFF'),
    };
    for (const std::string& bytes : silent) EXPECT_EQ(exchange(bytes), "") << bytes.size();

    // Well formed: an answer with the error, or the message posted.
    gui::detail::remote_answer answer;
    std::string got = exchange(frame(with([](request& r) { r.key += 2; })));
    // Checked before the copy, which would otherwise read past a short answer.
    ASSERT_EQ(got.size(), sizeof answer);
    std::memcpy(&answer, got.data(), sizeof answer);
    EXPECT_EQ(answer.error, gui::error_invalid_window_handle);
    got = exchange(frame(with([](request& r) { r.message = gui::wm_user; })));
    ASSERT_EQ(got.size(), sizeof answer);
    std::memcpy(&answer, got.data(), sizeof answer);
    EXPECT_EQ(answer.error, win::error_access_denied);
    // This thread is blocked in exchange() and takes no messages, so the server has to answer a
    // post without its help; the message is then waiting in the queue.
    got = exchange(frame(good));
    ASSERT_EQ(got.size(), sizeof answer);
    std::memcpy(&answer, got.data(), sizeof answer);
    EXPECT_EQ(answer.error, 0u);
    gui::msg m;
    ASSERT_TRUE(gui::peek_message_w(&m, w, 0, 0, gui::pm_remove));
    EXPECT_EQ(m.message, gui::wm_app);
    EXPECT_EQ(m.w, 5u);
    EXPECT_TRUE(gui::destroy_window(w));
    gui::unregister_class_w(u"Target", nullptr);
}

}  // namespace
