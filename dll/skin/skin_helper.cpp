// skin_helper.cpp: the skin variables and this library's host.
#include "dll/skin/skin_helper.h"

#include "common/strutil/edit.h"
#include "dll/skin/disp_element.h"

namespace skin {

// Turns a skin's value name into a numeric code by its place in a fixed table and gives the inert
// base answers of the host hooks: null, zero, false or nothing done. tu_skin_helper adds the table
// lookup and fills two fields. The codes are array positions, so inserting or moving a name
// renumbers those after it.
const char16_t* const skin_variable_names[skin_variable_count] = {
    u"open", u"rx_speed", u"tx_speed", u"rx_scale", u"tx_scale", u"curr_rx_scale", u"curr_tx_scale", u"cps",
    u"rx_cps", u"tx_cps", u"rx_cnt", u"tx_cnt", u"rx_data_cnt", u"tx_data_cnt", u"rx_bytes", u"tx_bytes",
    u"ping_time", u"tx_shape_fast", u"tx_shape_slow", u"rx_shape_slow", u"tx_cps_slow", u"rx_cps_slow",
    u"tcp_cnt", u"ping_val", nullptr, u"tx_shape_level", u"rx_shape_level", u"latency", u"latency_mode",
    u"budget_level", u"total_rx_speed", u"total_tx_speed", u"slot1_name", u"slot1_speed", u"slot2_name",
    u"slot2_speed", u"slot3_name", u"slot3_speed", u"slot4_name", u"slot4_speed", u"slot5_name", u"slot5_speed",
    u"slot6_name", u"slot6_speed", u"slot7_name", u"slot7_speed", u"slot8_name", u"slot8_speed", u"slot9_name",
    u"slot9_speed", u"slot10_name", u"slot10_speed", u"udp_cnt", u"tcp_udp_cnt", u"variance", u"variance_index",
    u"variance_certainty", u"tx_shape_effect", u"assert_count", u"msg_avail", u"msg1", u"msg2", u"msg3", u"msg4",
    u"msg5", u"msg6", u"msg7", u"msg8", u"perc_v6",
};

int32_t skin_variable_code(std::u16string_view name)
{
    const std::u16string lower = cl::to_lower_w(name);
    // Only the argument is lower-cased, so table names must be lower case: "RX_Speed" gives 1. The
    // null at 24 is tested first because comparing a string with a null pointer is undefined.
    for (int32_t code = 0; code < skin_variable_count; ++code)
        if (skin_variable_names[code] && lower == skin_variable_names[code]) return code;
    return -1;
}

std::unique_ptr<disp_element> skin_helper::make_element(std::u16string_view, skin_window&)
{
    return nullptr;
}

int32_t skin_helper::message_variable(skin_window&, int32_t)
{
    return 0;
}

bool skin_helper::find_monitor_rect(std::u16string_view, gui::rect&)
{
    return false;
}

// x and y stay as the caller set them, and 0 names the left-top corner.
int32_t skin_helper::nearest_work_area_corner(skin_window&, int32_t&, int32_t&)
{
    return 0;
}

void skin_helper::status_window_arrange(const std::shared_ptr<skin_window>&) {}

void skin_helper::auto_arrange_off() {}

void skin_helper::rearrange_if_auto() {}

bool skin_helper::point_in_fullscreen_rects(gui::point)
{
    return false;
}

std::shared_ptr<skin_window> skin_helper::find_status_window_by_hwnd(gui::hwnd)
{
    return nullptr;
}

void skin_helper::release_status(web::stat_info*) {}

tu_skin_helper::tu_skin_helper(cl::cached_ini* host_ini_file, std::u16string skins)
{
    // The pointer is kept, not owned; null means no host ini.
    host_ini = host_ini_file;
    skins_folder = std::move(skins);
}

int32_t tu_skin_helper::variable_code(const char16_t* name)
{
    // A string view must not be built from null. The -1 equals code_none, which read_elements
    // reports as an unknown variable.
    return name ? skin_variable_code(name) : -1;
}

}  // namespace skin
