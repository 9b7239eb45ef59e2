// analysis_access.cpp: the scheduler's class marks on a connection and the
// priority-section sync (what reads the port's connection tables is in
// driver/analyze/class_access.cpp; the line state that the class sets read
// is in driver/shaping/shaping_state.cpp).
#include "driver/classify/rules/analysis_access.h"

#include "common/ini/cached_ini.h"
#include "common/strutil/compare.h"
#include "driver/classify/rules/traffic_class.h"
#include "driver/control/driver_statics.h"

void con_set_temp_class(xcb_base& con, traffic_class* cls)
{
    if (!con.saved_cls)
        con.saved_cls = con.cls;
    con.cls = cls;
    con.temp_prio = true;
}

void con_restore_class(xcb_base& con)
{
    con.cls = con.saved_cls;
    con.saved_cls = nullptr;
    con.temp_prio = false;
}

void schedule_ini_sync_sections()
{
    // A key that settings.ini holds in one of the priority-list sections
    // goes from user.ini's section of the same name.
    static constexpr const char16_t* sections[] = {u"higherprogs", u"highprogs", u"normalprogs", u"lowprogs",
                                                   u"lowestprogs", u"higherprots", u"highprots", u"normalprots",
                                                   u"lowprots", u"lowestprots"};
    cl::cached_ini* settings = settings_ini();
    cl::cached_ini* user = user_ini();
    if (!settings || !user)
        return;
    for (const char16_t* section : sections) {
        cl::ini_key_values in_user, in_settings;
        if (!user->get_section_entries(section, in_user) || in_user.empty() ||
            !settings->get_section_entries(section, in_settings))
            continue;
        for (const auto& [key, value] : in_user)
            for (const auto& [other, other_value] : in_settings)
                if (cl::wcsnicmp_len(key.data(), key.size(), other.data(), other.size()) == 0) {
                    user->delete_key(section, key);
                    break;
                }
    }
}
