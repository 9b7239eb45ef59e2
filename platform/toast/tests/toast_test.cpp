// toast_test.cpp: documents refused when malformed, toasts recorded with
// their application id, and events reaching every subscriber.
#include "platform/toast/toast.h"

#include <gtest/gtest.h>

#include <fstream>

#include "platform/machine/test_root.h"

namespace {

TEST(toast_document, only_well_formed_text_loads)
{
    struct row {
        std::u16string text;
        bool ok;
    } rows[] = {
        {u"<toast launch=\"a&amp;b\"><visual/></toast>", true},
        {u"<toast launch=\"a&b\"/>", false},
        {u"<toast launch=\"a&amp;b&#38;c&#x26;\"/>", true},
        {u"<toast launch=\"&#xZ;&\"/>", false},
        {u"<toast><text>1 < 2</text></toast>", false},
        {u"<toast>", false},
        {u"", false},
        {u"text", false},
    };
    for (const row& r : rows) {
        wrt::xml_document d;
        EXPECT_EQ(d.load_xml(r.text), r.ok ? com::s_ok : wrt::xml_e_malformed);
        EXPECT_EQ(d.get_xml(), r.ok ? r.text : u"");
    }
}

TEST(toast_notifier, shows_are_recorded_and_events_reach_every_handler)
{
    machine::test_root root;
    auto doc = std::make_shared<wrt::xml_document>();
    ASSERT_EQ(doc->load_xml(u"<toast launch=\"x\"/>"), com::s_ok);
    auto toast = std::make_shared<wrt::toast_notification>(doc);
    std::u16string log;
    toast->add_activated([&](std::u16string_view a) { log += u"a:" + std::u16string(a) + u";"; });
    toast->add_activated([&](std::u16string_view) { log += u"a2;"; });
    toast->add_dismissed([&](int32_t r) { log += r == wrt::toast_dismissal_timed_out ? u"timed out;" : u"d;"; });
    toast->add_failed([&](com::hresult) { log += u"f;"; });

    EXPECT_EQ(wrt::toast_notifier(u"").show(toast), com::e_invalidarg);
    EXPECT_EQ(wrt::toast_notifier(u"app.id").show(
                  std::make_shared<wrt::toast_notification>(std::make_shared<wrt::xml_document>())),
              com::e_invalidarg);
    ASSERT_EQ(wrt::toast_notifier(u"app.id").show(toast), com::s_ok);
    EXPECT_EQ(wrt::last_shown_toast(), toast);
    std::ifstream in(root.path() / "toasts.log");
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "toast app.id <toast launch=\"x\"/>");
    toast->activate(u"args");
    toast->dismiss(wrt::toast_dismissal_timed_out);
    toast->fail(com::e_fail);
    EXPECT_EQ(log, u"a:args;a2;timed out;f;");
}

}  // namespace
