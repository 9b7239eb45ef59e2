// neighbours_standin.cpp: the status-window list without windows, its
// operations as traced steps (file-only trace lines "step <name> (not
// built)").
#include "demon/menus/neighbours_standin.h"

#include "common/format/tformat.h"
#include "common/trace/tracer.h"
#include "demon/main/tray_state.h"

namespace demon {

namespace {

void step(const char* name) { cl::trace_format(&cl::file_only_tracer, "step %? (not built)\n", name); }

}  // namespace

bool any_port_active() { return false; }
int32_t shaping_state_of_ports() { return 0; }
bool any_port_window_open() { return false; }
bool status_window_exists_open(std::u16string_view, bool& open)
{
    open = false;
    return false;
}
void open_status_window_by_name(std::u16string_view) { step("open_status_window_by_name"); }
void close_status_window_by_name(std::u16string_view) { step("close_status_window_by_name"); }
void default_position_by_name(std::u16string_view) { step("default_position_by_name"); }
std::u16string status_window_skin_file(std::u16string_view) { return {}; }
void set_auto_arrange(int32_t value)
{
    // Stored for the next start; with no window there is nothing to arrange.
    tray().user_ini.set_int(u"All", u"autoarrange", value, true);
}
void apply_click_through_all() { step("apply_click_through_all"); }
void apply_topmost_all() { step("apply_topmost_all"); }
void set_auto_hide_all(bool) { step("set_auto_hide_all"); }

}  // namespace demon
