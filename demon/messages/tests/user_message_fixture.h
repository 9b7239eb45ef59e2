// user_message_fixture.h: the tray program on a test machine root with the
// user messages empty, the shell's record of opened files, and a default
// browser that a test may choose.
#pragma once

#include "common/registry/winreg_key.h"
#include "demon/main/tests/tray_fixture.h"
#include "demon/messages/user_messages.h"

namespace message_test {

struct tray_user_messages : tray_test::tray_fixture {
    tray_user_messages() { demon::reset_user_messages(); }
    ~tray_user_messages() override
    {
        demon::reset_user_messages();
        demon::set_indicator_seen_tick(0);
    }
    std::string shell_log() { return tray_test::read_file(root.path() / "shell_execute.log"); }
    void set_default_browser(std::u16string_view command)
    {
        ASSERT_TRUE(cl::winreg_write_string(
            win::hkey_current_user, u"Software\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\http\\UserChoice",
            u"Progid", u"TestURL"));
        ASSERT_TRUE(cl::winreg_write_string(win::hkey_classes_root, u"TestURL\\shell\\open\\command", u"", command));
    }
    static size_t queued()
    {
        std::lock_guard<std::mutex> guard(demon::user_message_lock());
        return demon::user_message_queue().size();
    }
    static demon::user_message front()
    {
        std::lock_guard<std::mutex> guard(demon::user_message_lock());
        return demon::user_message_queue().front();
    }
    std::string global_value(const char16_t* key)
    {
        std::u16string v;
        if (!demon::tray().global_ini.get_string(u"All", key, v)) return "<none>";
        return std::string(v.begin(), v.end());
    }
};

}  // namespace message_test
