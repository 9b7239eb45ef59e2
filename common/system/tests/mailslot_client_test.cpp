// mailslot_client_test.cpp: progress messages reach a mailslot server whole,
// through the library's client record; opening without a server fails.
#include "common/system/mailslot_client.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/machine/test_root.h"
#include "platform/win32/file/error_map.h"
#include "platform/win32/mailslot/mailslot.h"
#include "platform/win32/sync/win_error.h"

namespace {

// Runs the client record against a mailslot server inside a test machine. The fixture owns the
// server handle: serve opens it, next reads one message from it, and the destructor closes it if a
// test has not. The tests follow messages from client to server, then the failures of opening and
// writing, then the rules of the mailslot calls themselves.
struct mailslot_fixture : ::testing::Test {
    machine::test_root root;
    win::handle server = win::invalid_handle_value;
    // The two zeros set no message size limit and no read wait, so a read on an empty mailslot
    // fails at once instead of blocking.
    void serve(const char16_t* path) { server = win::create_mailslot_w(path, 0, 0); }
    // The body runs before the members are destroyed, so the server is closed while root still
    // exists.
    ~mailslot_fixture() override
    {
        if (server != win::invalid_handle_value) win::close_handle(server);
    }
    std::string next(uint32_t size = 4096)
    {
        std::string buffer(size, '\0');
        uint32_t n = 0;
        // A marker text, because "" is a valid result: an empty message.
        if (!win::read_mailslot(server, buffer.data(), size, &n)) return "<none>";
        buffer.resize(n);
        return buffer;
    }
};

// Uses the shared record that lives as long as the process, so the test expects it closed at the
// start and must leave it closed.
TEST_F(mailslot_fixture, progress_arrives_as_one_message)
{
    cl::mailslot_client& m = cl::setup_mailslot();
    EXPECT_FALSE(cl::mailslot_client_is_open(m));
    EXPECT_FALSE(cl::mailslot_client_write(m, "progress 10"));   // closed: nothing sent

    serve(u"\\\\.\\mailslot\\Tumo Korvalune setup mailslot");
    ASSERT_NE(server, win::invalid_handle_value);
    ASSERT_TRUE(cl::mailslot_client_open(m, u"TUMO korvalune SETUP mailslot"));   // names match without case
    EXPECT_TRUE(cl::mailslot_client_is_open(m));
    ASSERT_TRUE(cl::mailslot_client_write(m, "progress 10"));
    // An empty write still counts as a message and is read back as one.
    ASSERT_TRUE(cl::mailslot_client_write(m, ""));
    // Longer than the 4096 bytes next reads by default, so it needs the larger size below.
    ASSERT_TRUE(cl::mailslot_client_write(m, std::string(5000, 'x')));

    uint32_t next_size = 0, count = 0;
    // Asked before the first read, so the size is that of "progress 10", 11 bytes.
    ASSERT_TRUE(win::get_mailslot_info(server, nullptr, &next_size, &count, nullptr));
    EXPECT_EQ(next_size, 11u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(next(), "progress 10");   // one 11-byte message, no terminator
    EXPECT_EQ(next(), "");
    char small[100];
    uint32_t n = 7;
    EXPECT_FALSE(win::read_mailslot(server, small, sizeof small, &n));   // too big: it stays
    EXPECT_EQ(win::get_last_error(), win::error_insufficient_buffer);
    // The failed read above did not consume the message, so it arrives whole here.
    EXPECT_EQ(next(8192), std::string(5000, 'x'));
    EXPECT_EQ(next(), "<none>");
    EXPECT_EQ(win::get_last_error(), win::error_sem_timeout);

    cl::handle_close(m);
    EXPECT_FALSE(cl::mailslot_client_is_open(m));
    cl::handle_close(m);   // closing a closed record does nothing
    EXPECT_FALSE(cl::mailslot_client_is_open(m));
}

TEST_F(mailslot_fixture, opening_without_a_server_fails_and_leaves_the_record_closed)
{
    cl::mailslot_client m;
    EXPECT_FALSE(cl::mailslot_client_open(m, cl::setup_mailslot_name));
    EXPECT_FALSE(cl::mailslot_client_is_open(m));
    serve(u"\\\\.\\mailslot\\progress");
    EXPECT_TRUE(cl::mailslot_client_open(m, u"progress"));
    // The failed open still replaces the state: the record does not fall back to the "progress"
    // handle.
    EXPECT_FALSE(cl::mailslot_client_open(m, u"other"));   // the open handle was closed first
    EXPECT_FALSE(cl::mailslot_client_is_open(m));
    EXPECT_TRUE(cl::mailslot_client_open(m, u"progress"));
    // Closes the server under an open client; the handle is then reset so the destructor does not
    // close it twice.
    win::close_handle(server);
    server = win::invalid_handle_value;
    // The client's handle is still set, so this failure comes from the write call and not from the
    // closed-record check.
    EXPECT_FALSE(cl::mailslot_client_write(m, "after the server went"));
}

TEST_F(mailslot_fixture, one_live_server_per_name_and_bad_names_refused)
{
    serve(u"\\\\.\\mailslot\\one");
    ASSERT_NE(server, win::invalid_handle_value);
    // The same name in other letter case still collides with the live server.
    EXPECT_EQ(win::create_mailslot_w(u"\\\\.\\mailslot\\ONE", 0, 0), win::invalid_handle_value);
    EXPECT_EQ(win::get_last_error(), win::error_already_exists);
    // A bare name, an empty name after the prefix, and the prefix of another kind of object.
    for (const char16_t* bad : {u"one", u"\\\\.\\mailslot\\", u"\\\\.\\pipe\\one"}) {
        EXPECT_EQ(win::create_mailslot_w(bad, 0, 0), win::invalid_handle_value);
        EXPECT_EQ(win::get_last_error(), win::error_invalid_name);
    }
    char buffer[4];
    uint32_t n;
    win::handle client = win::open_mailslot_w(u"\\\\.\\mailslot\\one", 0x40000000, 1, 3);
    ASSERT_NE(client, win::invalid_handle_value);
    EXPECT_FALSE(win::read_mailslot(client, buffer, 4, &n));   // a client end cannot read
    EXPECT_FALSE(win::write_mailslot(server, "x", 1, &n));     // nor a server end write
    win::close_handle(client);
}

}  // namespace
