// toast_desktop_test.cpp: toasts on the X11 desktop: each one still
// recorded, and shown by the desktop's notification server — here one of
// the test's own on a private session bus — with title, text and picture;
// its click and closing come back as the toast's events. The suite needs a
// process of its own (CTest gives one), since the display is chosen when
// the process first uses a window.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/window/tests/xvfb_server.h"
#include "platform/machine/test_root.h"
#include "platform/toast/desktop_notify.h"
#include "platform/toast/tests/fake_notification_server.h"
#include "platform/toast/toast.h"

namespace {

namespace fs = std::filesystem;
using toast_test::fake_notification_server;

// What reached a toast's handlers, in order.
struct events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> seen;

    void add(std::string e)
    {
        std::lock_guard<std::mutex> hold(lock);
        seen.push_back(std::move(e));
        changed.notify_all();
    }
    // The events once there are at least n (at most 20 s).
    std::vector<std::string> wait(size_t n)
    {
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(20), [&] { return seen.size() >= n; });
        return seen;
    }
};

class toast_desktop : public window_test::x11_fixture<::testing::Test> {
protected:
    void SetUp() override
    {
        window_test::x11_fixture<::testing::Test>::SetUp();
        if (IsSkipped()) return;
        bus = std::make_unique<toast_test::private_bus>(root.path());
        if (bus->address.empty()) GTEST_SKIP() << "no dbus-daemon (Debian package dbus-daemon)";
    }

    // Shows a toast with this title and text, its picture the file named,
    // its events written to `log` with the tag.
    void show(const std::string& tag, const std::u16string& title, const std::u16string& text,
              const std::u16string& picture = u"C:\\Pics here\\korvalune.png")
    {
        auto doc = std::make_shared<wrt::xml_document>();
        ASSERT_EQ(doc->load_xml(u"<toast launch=\"http://h/a?b=1&amp;c=2\"><visual><binding "
                                u"template=\"ToastImageAndText03\"><image id=\"1\" src=\"file:///" +
                                picture + u"\" alt=\"Logo\"/><text id=\"1\">" + title + u"</text><text id=\"2\">" +
                                text + u"</text></binding></visual></toast>"),
                  com::s_ok);
        auto toast = std::make_shared<wrt::toast_notification>(doc);
        toast->add_activated([this, tag](std::u16string_view args) {
            std::string a;
            for (char16_t c : args) a += char(c);
            log.add(tag + " activated " + a);
        });
        toast->add_dismissed([this, tag](int32_t reason) { log.add(tag + " dismissed " + std::to_string(reason)); });
        toast->add_failed([this, tag](com::hresult) { log.add(tag + " failed"); });
        ASSERT_EQ(wrt::toast_notifier(u"app.id").show(toast), com::s_ok);
    }

    std::string recorded()
    {
        std::ifstream in(root.path() / "toasts.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    machine::test_root root;
    std::unique_ptr<toast_test::private_bus> bus;
    events log;
};

TEST_F(toast_desktop, the_server_shows_title_text_and_picture_and_a_click_activates)
{
    fs::create_directories(root.path() / "c" / "Pics here");
    std::ofstream(root.path() / "c" / "Pics here" / "korvalune.png") << "png";
    fake_notification_server server(bus->address, {"actions", "body", "body-markup"});
    ASSERT_TRUE(server.ready());
    show("one", u"Korvalune v13.10 &amp; more", u"a &lt;b&gt; &amp; c");
    const auto note = server.wait_note(1);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->app, "app.id");
    EXPECT_EQ(note->summary, "Korvalune v13.10 & more");
    // The server reads markup in the body: the text's own signs escaped.
    EXPECT_EQ(note->body, "a &lt;b&gt; &amp; c");
    EXPECT_EQ(note->actions, (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(note->hints.at("image-path"), "file://" + root.path().string() + "/c/Pics%20here/korvalune.png");
    // Recorded as on every screen.
    EXPECT_NE(recorded().find("toast app.id <toast launch=\"http://h/a?b=1&amp;c=2\">"), std::string::npos);

    // A click hands the launch argument to the toast; the closing the
    // server reports after it is no dismissal.
    server.invoke(note->id, "default");
    EXPECT_EQ(log.wait(1), (std::vector<std::string>{"one activated http://h/a?b=1&c=2"}));
    server.closed(note->id, 2);
    show("two", u"t", u"x");
    const auto second = server.wait_note(2);
    ASSERT_TRUE(second);
    server.closed(second->id, 1);
    // A signal for a notification that is not ours changes nothing.
    server.invoke(second->id + 100, "default");
    EXPECT_EQ(log.wait(2),
              (std::vector<std::string>{"one activated http://h/a?b=1&c=2", "two dismissed 2"}));
}

TEST_F(toast_desktop, closings_become_dismissals_with_their_reason)
{
    // This server takes the body as plain text; the picture is missing.
    fake_notification_server server(bus->address, {"body"});
    ASSERT_TRUE(server.ready());
    show("a", u"t", u"a &lt;b&gt; &amp; c", u"C:\\missing.png");
    show("b", u"t", u"x");
    show("c", u"t", u"x");
    const auto a = server.wait_note(1), b = server.wait_note(2), c = server.wait_note(3);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->body, "a <b> & c");
    EXPECT_EQ(a->hints.count("image-path"), 0u);
    // Expired, closed by the user, closed by a call.
    server.closed(a->id, 1);
    server.closed(b->id, 2);
    server.closed(c->id, 3);
    EXPECT_EQ(log.wait(3), (std::vector<std::string>{"a dismissed 2", "b dismissed 0", "c dismissed 1"}));
}

TEST_F(toast_desktop, a_refusing_server_fails_the_toast)
{
    fake_notification_server refusing(bus->address, {"body"}, true);
    ASSERT_TRUE(refusing.ready());
    show("refused", u"t", u"x");
    EXPECT_EQ(log.wait(1), (std::vector<std::string>{"refused failed"}));
}

TEST_F(toast_desktop, without_a_server_a_toast_is_only_recorded_and_a_later_server_shows_the_next)
{
    show("unseen", u"t", u"x");
    ASSERT_TRUE(wrt::detail::desktop_sync(20000));
    EXPECT_NE(recorded().find(">x<"), std::string::npos);
    fake_notification_server server(bus->address, {"body"});
    ASSERT_TRUE(server.ready());
    show("seen", u"seen", u"x");
    const auto note = server.wait_note(1);
    ASSERT_TRUE(note);
    EXPECT_EQ(note->summary, "seen");
    server.closed(note->id, 2);
    // No event came for the toast nobody showed.
    EXPECT_EQ(log.wait(1), (std::vector<std::string>{"seen dismissed 0"}));
}

}  // namespace
