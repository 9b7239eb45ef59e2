// tracer.cpp: tracer lists, their writers and the fallback output.
#include "common/trace/tracer.h"

#include <algorithm>

#include "common/text/convert.h"
#if KORVALUNE_KERNEL
#include "platform/nt/debug.h"
#else
#include "platform/win32/debug/debug_output.h"
#endif

namespace cl {

constinit tracer error_tracer;
constinit tracer msg_tracer;
constinit tracer file_only_tracer;

namespace {
// The debug print component of the driver's output.
constexpr uint32_t debug_component = 80;

// Not locked: it serves only while the lists are disabled.
constexpr uint32_t early_capacity = 255;
char16_t early_buffer[early_capacity + 1];
uint32_t early_fill = 0;

// Writers read the list's size again after every sink: a sink may leave it.
void write_narrow(tracer* list, std::string_view text, bool may_flush)
{
    if (!list)
        return;
    if (!list->enabled) {
        trace_early_a(text);
        return;
    }
    for (size_t i = 0; i < list->sinks.size(); ++i)
        list->sinks[i]->write(text, may_flush);
}
}  // namespace

void trace_base::write_w(std::u16string_view text, bool may_flush)
{
    write(to_utf8(text), may_flush);
}

tracer::~tracer() { tracer_disable(this); }

tracer* tracer_list(int n) noexcept
{
    switch (n) {
    case 0: return &error_tracer;
    case 1: return &msg_tracer;
    case 2: return &file_only_tracer;
    default: return nullptr;
    }
}

bool tracer_add(tracer* list, trace_base* sink)
{
    if (!list || !list->enabled)
        return true;
    if (tracer_contains(list, sink))
        return false;
    list->sinks.push_back(sink);
    return true;
}

bool tracer_remove(tracer* list, trace_base* sink)
{
    if (!list || !list->enabled)
        return true;
    auto it = std::find(list->sinks.begin(), list->sinks.end(), sink);
    if (it == list->sinks.end())
        return false;
    list->sinks.erase(it);
    return true;
}

bool tracer_contains(const tracer* list, const trace_base* sink)
{
    if (!list || !list->enabled)
        return false;
    return std::find(list->sinks.begin(), list->sinks.end(), sink) != list->sinks.end();
}

void tracer_add_all(tracer* destination, const tracer* source)
{
    if (!destination || !destination->enabled || !source)
        return;
    for (size_t i = 0; i < source->sinks.size(); ++i)
        tracer_add(destination, source->sinks[i]);
}

void tracer_disable(tracer* list) noexcept
{
    list->enabled = false;
    std::vector<trace_base*>().swap(list->sinks);
}

void trace_write(tracer* list, std::string_view text) { write_narrow(list, text, true); }

void trace_write_w(tracer* list, std::u16string_view text)
{
    if (!list)
        return;
    if (!list->enabled) {
        trace_early_w(text);
        return;
    }
    for (size_t i = 0; i < list->sinks.size(); ++i)
        list->sinks[i]->write_w(text, true);
}

void trace_write_noflush(tracer* list, std::string_view text) { write_narrow(list, text, false); }

void tracer_flush(tracer* list)
{
    if (!list || !list->enabled)
        return;
    for (size_t i = 0; i < list->sinks.size(); ++i)
        list->sinks[i]->flush(true);
}

void trace_error(const std::string& text) { trace_write(&error_tracer, text); }
void trace_error_w(const std::u16string& text) { trace_write_w(&error_tracer, text); }
void trace_error_sz(const char* text) { trace_write(&error_tracer, text ? text : ""); }
void trace_msg(const std::string& text) { trace_write(&msg_tracer, text); }
void trace_msg_w(const std::u16string& text) { trace_write_w(&msg_tracer, text); }
void trace_msg_sz(const char* text) { trace_write(&msg_tracer, text ? text : ""); }
void trace_error_flush() { tracer_flush(&error_tracer); }

uint32_t trace_early_a(std::string_view text)
{
    dbg_print(text, 3);
    for (char c : text) {
        if (early_fill >= early_capacity)
            break;
        early_buffer[early_fill++] = uint8_t(c) >= 0x80 ? u'?' : char16_t(uint8_t(c));
    }
    early_buffer[early_fill] = 0;
    return early_fill;
}

uint32_t trace_early_w(std::u16string_view text)
{
    dbg_print_w(text, 3);
    for (char16_t c : text) {
        if (early_fill >= early_capacity)
            break;
        early_buffer[early_fill++] = c;
    }
    early_buffer[early_fill] = 0;
    return early_fill;
}

std::u16string trace_early_text() { return std::u16string(early_buffer, early_fill); }

void trace_early_clear()
{
    early_fill = 0;
    early_buffer[0] = 0;
}

// The driver prints to the kernel debugger; a program's debugger output is
// seen only while a debugger listens.
void dbg_print(std::string_view text, uint32_t level)
{
#if KORVALUNE_KERNEL
    nt::dbg_print(debug_component, level, text);
#else
    win::output_debug_string_a(text);
#endif
}

void dbg_print_w(std::u16string_view text, uint32_t level) { dbg_print(to_multibyte_sv(cp_acp, text), level); }

}  // namespace cl
