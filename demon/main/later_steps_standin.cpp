// later_steps_standin.cpp: the later steps as traced no-ops (file-only
// trace lines "step <name> (not built)").
#include "demon/main/later_steps_standin.h"

#include "common/format/tformat.h"
#include "common/trace/tracer.h"

namespace demon {

namespace {

void step(const char* name) { cl::trace_format(&cl::file_only_tracer, "step %? (not built)\n", name); }

}  // namespace

void app_visibility_subscribe() { step("app_visibility_subscribe"); }
void app_visibility_unsubscribe() { step("app_visibility_unsubscribe"); }

}  // namespace demon
