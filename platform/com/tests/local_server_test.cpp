// local_server_test.cpp: a class object published by this process from a
// single-threaded apartment, used from another process through the client
// tool: calls by name, results, interfaces, type information, the program
// id, a server that does not start, and hostile frames on its socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "platform/com/local_server.h"
#include "platform/com/remote_wire.h"
#include "platform/com/server_requests.h"
#include "platform/com/tests/sample_object.h"
#include "platform/machine/test_root.h"
#include "platform/win32/registry/registry.h"

namespace {

const com::guid clsid = {0x7A0B1C2D, 0x3E4F, 0x4A5B, {0x8C, 0x9D, 0xAE, 0xBF, 0xC0, 0xD1, 0xE2, 0xF3}};

class factory final : public com::iclass_factory {
public:
    // Keeps a plain pointer, so the type information has to outlive the factory's use;
    // server_thread releases it after revoking the class.
    explicit factory(com::itype_info* i) : info(i) {}
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (iid != com::iid_iunknown && iid != com::iid_iclass_factory) {
            *out = nullptr;
            return com::e_nointerface;
        }
        *out = static_cast<com::iclass_factory*>(this);
        return com::s_ok;
    }
    // The counts are constant because server_thread owns the factory. That is also why
    // query_interface hands out the pointer without add_ref.
    uint32_t add_ref() override { return 1; }
    uint32_t release() override { return 1; }
    com::hresult create_instance(com::iunknown*, const com::guid& iid, void** out) override
    {
        auto* made = new sample::object(info);
        const com::hresult h = made->query_interface(iid, out);
        // Gives back the reference from making the object. After a successful query the caller's
        // own reference keeps it alive; after a failed one nothing does.
        made->release();
        return h;
    }
    com::hresult lock_server(bool) override { return com::s_ok; }

private:
    com::itype_info* info;
};

// The server: a thread that initialises a single-threaded apartment,
// registers the class and runs its message loop until told to stop.
class server_thread {
public:
    server_thread()
    {
        // The constructor returns after the thread has registered, or failed to, so tests can read
        // registration and thread_id without a lock. The promise lives on this stack, which the
        // wait below keeps in place while the thread uses it.
        std::promise<void> ready;
        auto started = ready.get_future();
        worker = std::thread([this, &ready] {
            com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
            info = sample::type_info();
            made = std::make_unique<factory>(info);
            // The result is stored, not asserted, since one test starts a second server and
            // expects this to fail.
            registration = com::co_register_class_object(clsid, made.get(), com::clsctx_local_server,
                                                         com::regcls_multipleuse, cookie);
            thread_id = gui::get_current_thread_id();
            gui::msg m;
            gui::peek_message_w(&m, nullptr, 0, 0, 0);   // the thread's queue exists before anyone posts
            ready.set_value();
            // get_message_w answers 0 for wm_quit and a negative number for an error, and both end
            // the loop. Dispatching here is what lets calls from clients run on this thread.
            while (gui::get_message_w(&m, nullptr, 0, 0) > 0)
                gui::dispatch_message_w(&m);
            // Revoked on the thread that registered, before its apartment closes, and skipped when
            // there is no valid cookie.
            if (com::succeeded(registration)) com::co_revoke_class_object(cookie);
            info->release();
            com::co_uninitialize();
        });
        started.wait();
    }
    ~server_thread()
    {
        // The quit message ends the loop, after which the thread cleans up by itself; the join
        // makes sure that is over before the members go away.
        gui::post_thread_message_w(thread_id, gui::wm_quit, 0, 0);
        worker.join();
    }

    com::hresult registration = com::e_fail;
    uint32_t thread_id = 0;

private:
    // Started in the constructor's body, when the members declared after it are already
    // constructed; the thread writes to them.
    std::thread worker;
    com::itype_info* info = nullptr;
    std::unique_ptr<factory> made;
    uint32_t cookie = 0;
};

struct run_result {
    // Stays -1 when the tool could not be run or was ended by a signal.
    int code = -1;
    std::string out;
};

run_result comcall(const std::string& arguments)
{
    run_result r;
    // The line goes through the shell, so arguments have to be words it leaves alone. Standard
    // error is merged into the output, so the tests see both.
    FILE* pipe = ::popen((std::string(COMCALL) + " " + arguments + " 2>&1").c_str(), "r");
    if (!pipe) return r;
    std::array<char, 512> buffer;
    while (size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe))
        r.out.append(buffer.data(), n);
    // Waits for the tool to end and gives a wait status, from which the exit code is unpacked.
    const int status = ::pclose(pipe);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

std::string clsid_text()
{
    std::string t;
    // The text holds hex digits, dashes and braces, so narrowing each character loses nothing.
    for (char16_t u : com::guid_text(clsid))
        t += char(u);
    return t;
}

void write_classes_root(const std::u16string& key, const std::u16string& value)
{
    win::hkey k = nullptr;
    // The checks end this helper at the first failure, which is possible because it returns void.
    ASSERT_EQ(win::reg_create_key_ex_w(win::hkey_classes_root, key.c_str(), 0, nullptr, 0, win::key_all_access,
                                       nullptr, &k, nullptr),
              0);
    // A null name sets the key's default value. The size is in bytes and includes the terminator:
    // a 38-character GUID text takes (38 + 1) * 2 = 78.
    ASSERT_EQ(win::reg_set_value_ex_w(k, nullptr, 0, win::reg_sz, reinterpret_cast<const uint8_t*>(value.c_str()),
                                      uint32_t((value.size() + 1) * 2)),
              0);
    win::reg_close_key(k);
}

// The command prints its usage when asked, on standard output, and exits 0;
// without steps it prints the same as its error.
TEST(comcall_tool, help_prints_the_usage)
{
    const run_result asked = comcall("--help");
    EXPECT_EQ(asked.code, 0);
    // Searching backwards from position 0 can match at the start and nowhere else, so this is a
    // test for a prefix.
    EXPECT_EQ(asked.out.rfind("usage: comcall [--iid {GUID}] PROGID|{CLSID} STEP...\n", 0), 0u) << asked.out;
    EXPECT_EQ(comcall("-?").out, asked.out);
    const run_result bare = comcall("");
    EXPECT_EQ(bare.code, 2);
    EXPECT_EQ(bare.out, asked.out);
}

TEST(com_local_server, another_process_calls_members_by_name_on_the_apartment_thread)
{
    // Declared before the server so that it is destroyed after it: the server still finds its
    // machine root while it withdraws the class.
    machine::test_root root;
    server_thread server;
    ASSERT_EQ(server.registration, com::s_ok);
    // The two interface ids differ in one digit, 3D against 3C. The object refuses the first and
    // offers the second.
    const std::string other = "{1F0A2B3D-4D5E-4F60-8192-A3B4C5D6E7F8}", own = "{1F0A2B3C-4D5E-4F60-8192-A3B4C5D6E7F8}";
    const run_result r = comcall(clsid_text() + " put name s:remote get name call add i:2 s:3 get thread get child" +
                                 " typeinfocount typeinfo 1 typeinfo 0 qi " + other + " qi " + own +
                                 " call add i:1 get nothing");
    // The code is 1 because some steps fail although the object was created; it is 0 when all
    // succeed and 2 when creation fails.
    EXPECT_EQ(r.code, 1) << r.out;
    // One line for each step, in order. The text "3" is converted and added to 2, giving 5, and
    // "get thread" must print the id of the server's own thread, which shows where the call ran.
    // The later errors are a bad index, not implemented, no such interface, a bad parameter count
    // and an unknown name.
    EXPECT_EQ(r.out, "create 0x00000000\n"
                     "0x00000000\n"
                     "0x00000000 bstr:remote\n"
                     "0x00000000 i4:5\n"
                     "0x00000000 i4:" + std::to_string(server.thread_id) + "\n"
                     "0x00000000 dispatch:object\n"
                     "0x00000000 1\n"
                     "0x8002000B\n"
                     "0x80004001\n"
                     "0x80004002 null\n"
                     "0x00000000 pointer\n"
                     "0x8002000E empty:\n"
                     "0x80020006\n");
}

TEST(com_local_server, program_id_and_server_start_through_the_classes_root)
{
    machine::test_root root;
    // Without a server and without LocalServer32 the class is unknown.
    run_result r = comcall(clsid_text() + " get name");
    EXPECT_EQ(r.code, 2);
    // 0x80040154 says the class is not registered, while 0x800401F3 below says the program id
    // can't be turned into a class id.
    EXPECT_EQ(r.out, "create 0x80040154\n");
    r = comcall("Sample.Missing get name");
    EXPECT_EQ(r.out, "create 0x800401F3\n");
    // A server command that ends without registering fails at once.
    std::u16string tool;
    for (char c : std::string(COMCALL))
        tool += char16_t(c);
    // Started without steps, the tool prints its usage and ends, which makes it a server that
    // never registers. A path to no program at all gives the same 0x80080005 further down.
    write_classes_root(u"CLSID\\" + com::guid_text(clsid) + u"\\LocalServer32", tool);
    r = comcall(clsid_text() + " get name");
    EXPECT_EQ(r.out, "create 0x80080005\n");   // the started tool's usage reaches no client
    write_classes_root(u"CLSID\\" + com::guid_text(clsid) + u"\\LocalServer32", u"C:\\missing\\server.exe");
    r = comcall(clsid_text() + " get name");
    EXPECT_EQ(r.out, "create 0x80080005\n");

    write_classes_root(u"Sample.Prog\\CLSID", com::guid_text(clsid));
    // LocalServer32 still points at the missing program, so success here shows that a running
    // server is used without starting the command.
    server_thread server;
    r = comcall("Sample.Prog get name");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "create 0x00000000\n0x00000000 bstr:first\n");
    // A second server of the class is refused while the first lives.
    server_thread second;
    // The second thread has nothing to revoke, and it is destroyed before the first, which keeps
    // the class throughout.
    EXPECT_EQ(second.registration, com::co_e_objisreg);
}

TEST(com_local_server, hostile_frames_close_only_their_connection)
{
    machine::test_root root;
    server_thread server;
    ASSERT_EQ(server.registration, com::s_ok);
    com::wire::writer many_names;   // more names than a request may carry
    many_names.u8(uint8_t(com::wire::op::ids_of_names));
    many_names.u64(1);
    many_names.id(com::iid_null);
    many_names.u32(0x409);
    // Claims 4294967295 names and sends none, so a server that trusted the count would reserve or
    // read far too much.
    many_names.u32(0xFFFFFFFF);
    // The lengths are given because the frames contain zero bytes, at which a plain literal would
    // be cut off.
    const std::vector<std::string> frames = {
        std::string(),                                   // no operation
        std::string("\x07", 1),                          // invoke without its object
        std::string("\x07\x01\0\0\0\0\0\0\0", 9),        // invoke cut short
        std::string("\x63\x01\0\0\0\0\0\0\0", 9),        // unknown operation
        many_names.bytes,
    };
    for (const std::string& frame : frames) {
        // Each frame needs its own connection, since the server ends the connection after a
        // request it can't parse. The failed receive is how the client sees that.
        const int fd = com::wire::connect_server(clsid);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(com::wire::send_frame(fd, frame));
        std::string answer;
        EXPECT_FALSE(com::wire::receive_frame(fd, answer)) << frame.size();
        ::close(fd);
    }
    // An oversize length ends the connection before any body is read.
    const int fd = com::wire::connect_server(clsid);
    ASSERT_GE(fd, 0);
    // The length prefix is sent by hand, one byte above the limit and with no body behind it.
    const uint32_t huge = com::wire::max_frame + 1;
    // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise the signal would end
    // the whole test program.
    ASSERT_EQ(::send(fd, &huge, sizeof huge, MSG_NOSIGNAL), ssize_t(sizeof huge));
    std::string answer;
    EXPECT_FALSE(com::wire::receive_frame(fd, answer));
    ::close(fd);
    // Calls on an object this connection does not hold are refused.
    const int other = com::wire::connect_server(clsid);
    ASSERT_GE(other, 0);
    com::wire::writer w;
    w.u8(uint8_t(com::wire::op::type_info_count));
    // No object was created on this connection, so 77 names nothing. The request itself is well
    // formed, so it gets an error as its answer and the connection stays open.
    w.u64(77);
    ASSERT_TRUE(com::wire::send_frame(other, w.bytes));
    ASSERT_TRUE(com::wire::receive_frame(other, answer));
    com::wire::reader r(answer);
    EXPECT_EQ(com::hresult(r.u32()), com::rpc_e_invalid_object);
    ::close(other);
    // After all of the above, an ordinary client must still be served.
    const run_result still = comcall(clsid_text() + " get name");
    EXPECT_EQ(still.out, "create 0x00000000\n0x00000000 bstr:first\n");
}

TEST(com_local_server, a_client_that_does_not_read_holds_no_other_client_up)
{
    machine::test_root root;
    server_thread server;
    ASSERT_EQ(server.registration, com::s_ok);
    const int fd = com::wire::connect_server(clsid);
    ASSERT_GE(fd, 0);
    com::wire::writer create;
    create.u8(uint8_t(com::wire::op::create));
    // No object exists yet, so the object field is 0; the numbers handed out start at 1.
    create.u64(0);
    create.id(com::iid_idispatch);
    std::string answer;
    ASSERT_TRUE(com::wire::send_frame(fd, create.bytes));
    ASSERT_TRUE(com::wire::receive_frame(fd, answer));
    com::wire::reader made(answer);
    ASSERT_EQ(com::hresult(made.u32()), com::s_ok);
    // The answer holds the result code first and then the number of the new object, so they have
    // to be read in this order.
    const uint64_t object = made.u64();
    // An echo larger than the socket holds, whose answer is never read.
    com::wire::writer echo;
    echo.u8(uint8_t(com::wire::op::invoke));
    echo.u64(object);
    echo.u32(904);
    echo.id(com::iid_null);
    echo.u32(0x409);
    echo.u16(com::dispatch_method);
    echo.u32(1);
    // 400000 characters of two bytes make 800000 bytes, sent to the member that returns its
    // argument, so the answer is as large as the request.
    com::variant big = com::variant_of_text(std::u16string(400000, u'e'));
    ASSERT_TRUE(com::wire::put_variant(echo, big, nullptr));
    com::variant_clear(&big);
    echo.u32(0);
    echo.u8(1);
    ASSERT_TRUE(com::wire::send_frame(fd, echo.bytes));
    // Runs while the first connection is still open with its answer unread; closing that one
    // earlier would defeat the test.
    const run_result other = comcall(clsid_text() + " get name");
    EXPECT_EQ(other.out, "create 0x00000000\n0x00000000 bstr:first\n");
    ::close(fd);
}

// Run as another user by another_user_gets_no_answer: straight to the
// socket, whose file and folders that test opened to everyone.
TEST(com_local_server, role_stranger)
{
    // In an ordinary run the variable is not set and the test skips itself.
    const char* path = std::getenv("COM_SERVER_SOCKET");
    if (!path) GTEST_SKIP() << "run by another_user_gets_no_answer";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Strictly less, so that the terminator fits as well.
    ASSERT_LT(std::strlen(path), sizeof address.sun_path);
    std::strcpy(address.sun_path, path);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    com::wire::writer create;
    create.u8(uint8_t(com::wire::op::create));
    create.u64(0);
    create.id(com::iid_idispatch);
    // The result is not checked, because the server may have closed the connection already. What
    // counts is that no answer arrives.
    com::wire::send_frame(fd, create.bytes);
    std::string answer;
    EXPECT_FALSE(com::wire::receive_frame(fd, answer));
    ::close(fd);
}

TEST(com_local_server, another_user_gets_no_answer)
{
    if (std::getenv("COM_SERVER_SOCKET")) GTEST_SKIP();
    // Changing to another user id takes root's rights, so the test can't run without them.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a process as another user";
    machine::test_root root;
    server_thread server;
    ASSERT_EQ(server.registration, com::s_ok);
    const std::filesystem::path socket = com::wire::server_socket_path(clsid);
    using std::filesystem::perms;
    // Goes from the socket's folder up to and including the test root, giving others the right to
    // pass through but not to list. Without this the connect would fail on file permissions, and
    // the server's own refusal would not be tested.
    for (auto folder = socket.parent_path(); folder != root.path().parent_path(); folder = folder.parent_path())
        std::filesystem::permissions(folder, perms::owner_all | perms::group_exec | perms::others_exec);
    // On Linux, connecting to a socket file needs write permission on it.
    std::filesystem::permissions(socket, perms::all);
    // The environment and arguments are built before the fork: the server's thread is running, and
    // in the child of a threaded process it is not sound to allocate memory.
    std::vector<std::string> env_text{"COM_SERVER_SOCKET=" + socket.string()};
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    std::vector<char*> env;
    // The pointers are taken once the list is complete, since a growing vector moves its strings.
    for (auto& e : env_text) env.push_back(e.data());
    env.push_back(nullptr);
    // The child runs this same test program again, limited to the one test that plays the
    // stranger.
    std::string self = "/proc/self/exe", filter = "--gtest_filter=com_local_server.role_stranger";
    char* argv[] = {self.data(), filter.data(), nullptr};
    const uid_t nobody = 65534;
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because after giving up root the process could no longer change
        // it. Exit codes 99 and 98 tell a failed change of user from a failed start.
        if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(99);
        ::execve(argv[0], argv, env.data());
        ::_exit(98);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The test program exits with 0 when its tests pass, so the stranger's checks are judged here
    // by its exit code.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The server goes on serving its own user.
    const run_result mine = comcall(clsid_text() + " get name");
    EXPECT_EQ(mine.out, "create 0x00000000\n0x00000000 bstr:first\n");
}

TEST(com_local_server, revoking_withdraws_the_socket)
{
    machine::test_root root;
    {
        // The inner scope ends the server, whose thread revokes the class before the destructor
        // returns, so the checks after it need no waiting.
        server_thread server;
        ASSERT_EQ(server.registration, com::s_ok);
        EXPECT_TRUE(std::filesystem::exists(com::wire::server_socket_path(clsid)));
    }
    EXPECT_FALSE(std::filesystem::exists(com::wire::server_socket_path(clsid)));
    // With the socket gone there is nothing to connect to, which shows as a negative descriptor.
    EXPECT_LT(com::wire::connect_server(clsid), 0);
}

}  // namespace
