// update_check_test.cpp: the update check against the loopback web
// service: the announcement of a newer release or beta (toast, upgrade
// window, stored versions), failures that show and write nothing, the
// three-day rule, the own version's floor, the oem rule, the version
// elements and the update submenu's commands.
#include "demon/update/update_check.h"

#include "demon/update/tests/update_fixture.h"
#include "demon/update/version_node.h"

namespace {

using update_test::utf8;

// Drives demon::update_service through complete checks and judges them by what reaches the
// fixture: toasts, balloons, window titles, requested paths and the values stored in the user ini.
// A test first serves a versions document and sets the stored values, then calls check(), which
// starts a check and waits for its end before the results are read. The own version here is
// 13.10.3004 and the clock stands still, so expected texts and times are constants.
// update_available_num holds the version found, updated_num the version that counts as seen, and
// last_update_check decides whether an unforced check is due.
struct update_check : update_test::update_fixture {
    void check(demon::update_service& s, bool force)
    {
        s.update_check_timer(force);
        // The check may still be running when update_check_timer() returns; without this wait the
        // assertions could read the recorded lists while they are being filled.
        s.wait_checks();
    }
};

TEST_F(update_check, a_newer_release_is_announced_by_toast_and_upgrade_window)
{
    write_welcome();
    serve_versions(version_element("release", "13.11", "10"));
    decline_dialogs();
    // The toasts' actions run on the service, which lives as long as the
    // program.
    demon::update_service s(env);
    // Forced and unforced checks must announce alike. The unforced round comes last and supplies
    // the toast whose action is run below.
    for (bool force : {true, false}) {
        SCOPED_TRACE(force);
        toasts.clear();
        dialogs_seen.clear();
        // The first round leaves the current time in last_update_check, which would keep the
        // unforced second round from being due, so the stored values are reset here.
        user_ini.delete_key(u"update", u"last_update_check");
        user_ini.delete_key(u"update", u"updated_num");
        check(s, force);
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(utf8(toasts[0].title), "Korvalune v13.10");
        EXPECT_EQ(utf8(toasts[0].text), "<new_version_available> 13.11.10");
        EXPECT_EQ(utf8(toasts[0].launch), "<speed_updateurl>&upd=r");
        // The title is looked up only if a window was seen, so a missing window fails the
        // comparison instead of indexing an empty list.
        EXPECT_EQ(dialogs_seen.size() >= 1 ? utf8(dialogs_seen[0]) : "", "Korvalune Upgrade");
        EXPECT_EQ(utf8(user(u"update_available_num")), "13.11.10");
        EXPECT_EQ(utf8(user(u"last_update_check")), "2000000000");
        EXPECT_EQ(utf8(user(u"updated_num")), "13.10.3004") << "the own version, the announcement not yet seen";
    }

    // The toast's action: the version counts as seen, the upgrade window
    // runs, then the release page opens.
    dialogs_seen.clear();
    // Runs the action from the unforced round. The announcement alone left updated_num at
    // 13.10.3004; this call raises it to 13.11.10.
    toasts[0].action();
    EXPECT_EQ(utf8(user(u"updated_num")), "13.11.10");
    ASSERT_EQ(dialogs_seen.size(), 1u);
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(utf8(pages[0]), "<speed_updateurl>&upd=r");

    // Seen: the next forced check has nothing new to tell.
    toasts.clear();
    check(s, true);
    EXPECT_TRUE(toasts.empty());
    // The balloons were not cleared in between, so a count of one also shows that the announcing
    // checks above brought no balloon.
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(utf8(balloons[0].first), "<no_new_version_available>");
    EXPECT_EQ(balloons[0].second, u"");
}

TEST_F(update_check, failures_show_and_write_nothing_also_when_forced)
{
    struct row {
        const char* name;
        int status;
        std::string body;
    };
    // A valid document with a newer release goes out with the error statuses, so that only the
    // status can be the reason for the silence.
    const std::string doc = "<versions><korvalune>" + version_element("release", "13.11", "10") +
                            "</korvalune></versions>";
    for (const row& r : {row{"status 300", 300, doc}, row{"status 404", 404, doc}, row{"status 500", 500, doc},
                         row{"empty body", 200, ""}, row{"not XML", 200, "<versions><korvalune>"},
                         row{"no product", 200, "<versions/>"},
                         row{"no release", 200, "<versions><korvalune><beta/></korvalune></versions>"},
                         row{"no platform", 200, "<versions><korvalune><release><arm v=\"1\"/></release></korvalune></versions>"}}) {
        SCOPED_TRACE(r.name);
        web.set("/ml/versions.xml", update_test::web_origin::reply(r.status, r.body));
        // No row may store last_update_check, so the unforced check stays due from row to row and
        // really asks the service.
        for (bool force : {true, false}) {
            demon::update_service s(env);
            check(s, force);
        }
        EXPECT_TRUE(toasts.empty());
        EXPECT_TRUE(balloons.empty());
        EXPECT_FALSE(user_has(u"update_available_num"));
        EXPECT_FALSE(user_has(u"last_update_check"));
    }
    // No server at all.
    demon::update_origin_override() = u"http://127.0.0.1:1";
    demon::update_service s(env);
    check(s, true);
    // A failed connection does not prove that nothing newer exists, so even a forced check must
    // not show the balloon about no new version.
    EXPECT_TRUE(balloons.empty());
    EXPECT_FALSE(user_has(u"last_update_check"));
}

TEST_F(update_check, a_check_is_due_three_days_after_the_last)
{
    // The release served equals the own version, so the rows have nothing to announce and differ
    // only in whether a request is made.
    serve_versions(version_element("release", "13.10", "3004"));
    struct row {
        const char* stored;
        bool checks;
    };
    // A check is due when now minus the stored time is at least 3 * 86400 = 259200 seconds:
    // 2000000000 - 1999740800 is exactly that and checks, one second less does not. A time in the
    // future gives a negative age and is not due.
    for (const row& r : {row{"1999740801", false},   // 259199 s ago
                         row{"1999740800", true},    // 259200 s ago
                         row{"2000000100", false},   // in the future
                         row{"", true},              // absent
                         row{"soon", true}}) {       // not a number: as absent
        SCOPED_TRACE(r.stored);
        // An empty entry stands for a missing key, so the key is deleted rather than stored with
        // an empty value.
        if (*r.stored)
            set_user(u"last_update_check", std::u16string(r.stored, r.stored + std::strlen(r.stored)));
        else
            user_ini.delete_key(u"update", u"last_update_check");
        // The web service keeps the paths of earlier rows too, so a request shows only as growth
        // over this count.
        const size_t before = web.paths().size();
        demon::update_service s(env);
        check(s, false);
        EXPECT_EQ(web.paths().size() > before, r.checks);
    }
}

TEST_F(update_check, the_own_version_floors_updated_num_even_without_a_check)
{
    // A last check at the current time keeps the unforced checks below from being due, so the
    // floor has to be applied without a request.
    set_user(u"last_update_check", u"2000000000");
    // The comparison goes by numbers: as text 13.9.9 would sort after 13.10.3004, yet it is lower
    // because 9 is less than 10. 12.99.99999 is lower because the major number decides before the
    // large parts behind it.
    for (const char16_t* stored : {u"", u"13.9.9", u"12.99.99999"}) {
        set_user(u"updated_num", stored);
        demon::update_service s(env);
        check(s, false);
        EXPECT_EQ(utf8(user(u"updated_num")), "13.10.3004");
    }
    // A version above the own one is left as it is; lowering it would bring back announcements of
    // a version that already counts as seen.
    set_user(u"updated_num", u"13.11.1");
    demon::update_service s(env);
    check(s, false);
    EXPECT_EQ(utf8(user(u"updated_num")), "13.11.1");
    EXPECT_TRUE(web.paths().empty());
}

TEST_F(update_check, the_beta_channel_replaces_the_release_only_when_greater)
{
    write_welcome();
    decline_dialogs();
    set_user(u"update_beta", u"1");
    struct row {
        const char* beta_build;
        const char* text;
        const char* launch;
        size_t windows;
    };
    // With equal versions the release wins and its upgrade window opens; build 11 against 10 makes
    // the beta greater, which brings the beta link and a toast without a window. updated_num needs
    // no reset between the rows, because an announcement does not count as seen until its toast
    // action runs.
    for (const row& r : {row{"10", "<new_version_available> 13.11.10", "<speed_updateurl>&upd=r", 1},
                         row{"11", "<new_version_available> 13.11.11", "<beta_url>&upd=b", 0}}) {
        SCOPED_TRACE(r.beta_build);
        toasts.clear();
        dialogs_seen.clear();
        serve_versions(version_element("release", "13.11", "10") + version_element("beta", "13.11", r.beta_build));
        demon::update_service s(env);
        check(s, true);
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(utf8(toasts[0].text), r.text);
        EXPECT_EQ(utf8(toasts[0].launch), r.launch);
        EXPECT_EQ(dialogs_seen.size(), r.windows);
    }
    // Without a beta element the release stands.
    toasts.clear();
    serve_versions(version_element("release", "13.11", "10"));
    demon::update_service s(env);
    check(s, true);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(utf8(toasts[0].launch), "<speed_updateurl>&upd=r");
}

TEST_F(update_check, with_oem_only_a_forced_check_announces)
{
    write_welcome();
    decline_dialogs();
    env.oem = true;
    serve_versions(version_element("release", "13.11", "10"));
    demon::update_service s(env);
    // The oem flag holds back the toast and the window of an unforced check, not the check itself:
    // the version found is still stored.
    check(s, false);
    EXPECT_TRUE(toasts.empty());
    EXPECT_TRUE(dialogs_seen.empty());
    EXPECT_EQ(utf8(user(u"update_available_num")), "13.11.10");
    check(s, true);
    EXPECT_EQ(toasts.size(), 1u);
}

TEST_F(update_check, a_full_screen_or_idle_user_defers_the_automatic_check_only)
{
    serve_versions(version_element("release", "13.10", "3004"));
    for (int which = 0; which < 2; ++which) {
        // Round 0 reports a full screen and round 1 an idle user, so the two states are never
        // reported together.
        env.fullscreen = [which] { return which == 0; };
        env.user_idle = [which] { return which == 1; };
        demon::update_service s(env);
        const size_t before = web.paths().size();
        check(s, false);
        EXPECT_EQ(web.paths().size(), before);
        check(s, true);
        // A check that goes through makes exactly one request.
        EXPECT_EQ(web.paths().size(), before + 1);
    }
}

TEST_F(update_check, version_elements_read_x64_else_x86x64)
{
    struct row {
        std::string element;
        // The version as one comparable number: 13.11 with build 10 gives 13 * 10000000 + 11 *
        // 100000 + 10 = 131100010. 0 stands for no usable version.
        uint32_t number;
        const char* text;
    };
    // x64 is preferred wherever it stands: the third row puts x86x64 with 1.2 and 3 first and must
    // still give 13.11.10. x86 alone does not count, and a product without a release element ends
    // in an empty version rather than a failure.
    for (const row& r : {row{version_element("release", "13.11", "10"), 131100010, "13.11.10"},
                         row{version_element("release", "13.11", "10", "x86x64"), 131100010, "13.11.10"},
                         row{"<release><x86x64 version=\"1.2\" build=\"3\"/><x64 version=\"13.11\" build=\"10\"/></release>",
                             131100010, "13.11.10"},
                         row{version_element("release", "13.11", "10", "x86"), 0, ""},
                         row{"<release/>", 0, ""},
                         row{"<other/>", 0, ""}}) {
        SCOPED_TRACE(r.element);
        cl::xml_doc doc;
        ASSERT_TRUE(doc.load_xml("<versions><korvalune>" + r.element + "</korvalune></versions>", false));
        demon::version_info v =
            demon::read_version_node(cl::xml_doc::child_node(demon::product_node(doc), "release"));
        EXPECT_EQ(v.number, r.number);
        EXPECT_EQ(utf8(v.text), r.text);
    }
}

TEST_F(update_check, the_submenu_commands_skip_toggle_and_check_now)
{
    demon::update_service s(env);
    // With nothing stored the beta setting counts as off, so the first toggle gives 1.
    s.toggle_update_beta();
    EXPECT_EQ(utf8(user(u"update_beta")), "1");
    s.toggle_update_beta();
    EXPECT_EQ(utf8(user(u"update_beta")), "0");

    set_user(u"update_available_num", u"13.11.10");
    // Skipping puts the available version into updated_num, as the toast action does for a version
    // seen. The forced check below finds the same 13.11.10 and therefore shows the balloon instead
    // of a toast.
    s.menu_skip_update_version();
    EXPECT_EQ(utf8(user(u"updated_num")), "13.11.10");

    // Check now: forced although the last check was a moment ago.
    set_user(u"last_update_check", u"2000000000");
    serve_versions(version_element("release", "13.11", "10"));
    s.menu_check_update_now();
    s.wait_checks();
    ASSERT_EQ(balloons.size(), 1u);
    EXPECT_EQ(utf8(balloons[0].first), "<no_new_version_available>");
}

}  // namespace
