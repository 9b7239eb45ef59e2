// later_steps_standin.cpp: the later steps as traced no-ops (file-only
// trace lines "step <name> (not built)").
#include "demon/main/later_steps_standin.h"

#include "common/format/tformat.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"

namespace demon {

namespace {

constexpr uint64_t update_check_period_ms = 300000;
cl::timer_handle update_check_job{nullptr};

void step(const char* name) { cl::trace_format(&cl::file_only_tracer, "step %? (not built)\n", name); }

}  // namespace

void arm_update_check()
{
    step("update_check");
    cl::add_timer(&cl::slow_timer, &update_check_job, [] {}, update_check_period_ms, 0, true);
}

void cancel_update_check() { cl::cancel_timer(&update_check_job, true); }
void register_config_object() { step("register_config_object"); }
void revoke_config_object() { step("revoke_config_object"); }
void app_visibility_subscribe() { step("app_visibility_subscribe"); }
void app_visibility_unsubscribe() { step("app_visibility_unsubscribe"); }

}  // namespace demon
