// analysis_access.cpp: the port's TCP session counts read from the
// analysis layer's TCP table, the scheduler's connection sweep, class marks
// and priority-section sync (the stand-ins of the line state that the class
// sets read are in driver/shaping/line_state_standin.cpp).
#include "driver/classify/rules/analysis_access.h"

#include "common/ini/cached_ini.h"
#include "common/strutil/compare.h"
#include "driver/classify/rules/traffic_class.h"
#include "driver/control/driver_statics.h"

uint32_t port_active_tcp(const port_analysis& port)
{
    uint32_t n = 0;
    for (const auto& [key, con] : port.tcp)
        n += con->state == tcp_state_open;
    return n;
}

uint32_t port_halfopen_tcp(const port_analysis& port)
{
    uint32_t n = 0;
    for (const auto& [key, con] : port.tcp)
        n += con->state == tcp_state_half_open;
    return n;
}

namespace {
void forget(xcb_base& c, traffic_class* cls)
{
    if (c.cls == cls)
        c.cls = nullptr;
    if (c.saved_cls == cls)
        c.saved_cls = nullptr;
}
}  // namespace

void cons_forget_class(port_analysis* port, traffic_class* cls)
{
    if (!port)
        return;
    for (auto& [key, con] : port->tcp)
        forget(*con, cls);
    for (auto& [key, con] : port->udp)
        forget(*con, cls);
}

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
