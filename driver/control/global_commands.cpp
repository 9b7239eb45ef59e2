// global_commands.cpp: the global command words, their dispatcher for
// commands without a port, and the on/off switch.
#include "driver/control/global_commands.h"

#include <cstdint>

#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "driver/common/bin_allocator.h"
#include "driver/common/runtime.h"
#include "driver/control/dump_command.h"
#include "driver/control/global_settings_standin.h"
#include "driver/control/command_registry.h"
#include "driver/control/command_text.h"
#include "driver/control/global_settings.h"
#include "driver/control/kernel_user_sharer.h"
#include "driver/control/sh_event.h"
#include "driver/control/timer_styles.h"
#include "driver/control/trace_settings.h"
#include "driver/control/var_table.h"

std::atomic<uint32_t> assert_count{0};

namespace {
constexpr const char* help_block =
    "\ndump off/in/out/net/app/ign/ip/ipr   dump of network packets\n"
    "gset      set global variable (gset <v> -? for help, -save to save to ini file)\n"
    "tvstat    print tcpview statistics\n"
    "prognames  print known program names\n"
    "flush     flush all cached files to disk\n"
    "flush_usage_logs  flush usage logs to disk\n"
    "timerstyle  display/set time measurement source (-? for a list)\n";

// Written only when the reply is still empty, so a command that answered and yet passed on, such
// as "help", does not get it as well.
constexpr const char* unhandled_without_port =
    "unhandled command, but no port is open yet.  maybe the command could be\n"
    "handled when a port is open.  use 'kez help' for a help screen.\n";

// The kernel-user event "unload_event" that the programs open by name;
// nothing while the driver has not created it.
void set_unload_event()
{
    // The sharer may not exist yet. The kind is compared before the cast because the shared
    // object's pointer alone does not tell its type.
    kernel_user_sharer* sharer = global_sharer();
    kernel_user_sharer::ku_info share;
    if (sharer && sharer->query("unload_event", share) && share.share_kind == kernel_user_sharer::kind_event &&
        share.share_object)
        static_cast<cl::sh_event*>(share.share_object)->set();
}
}  // namespace

// Tries the installed first handler, then the layer commands, then the fixed words, then the
// round-trip tables, and stops at the first match. The cursor is a copy, so the caller can still
// offer the same text to another handler after passed_on.
bool global_commands(global_settings& settings, const char16_t* cursor, cl::tracer* reply)
{
    cl::skip_class(cursor, cl::cc_space);
    if (!*cursor)
        return answered;
    // This handler sees the whole command, before its first word is taken off. Any result but
    // answered lets the normal search go on.
    if (first_command_handler first = current_first_command_handler())
        if (first(cursor, reply) == answered)
            return answered;

    std::u16string_view word = command_word(cursor);
    int32_t number = 0;
    // Looked up before the fixed words, so a layer command with the same name as one of them takes
    // its place.
    if (const layer_command* command = find_layer_command(word)) {
        command->run(cursor, reply);
    } else if (word == u"dump") {
        dump_command(settings, reply, cursor);
    } else if (word == u"fail_assert") {
        assert_count.fetch_add(1);
    } else if (word == u"nop") {
    } else if (word == u"set_driver_data") {
        // Without a readable number the old value stays and nothing is replied.
        if (read_command_number(cursor, number))
            settings.driver_data = number;
    } else if (word == u"sizeof") {
        sizeof_command(reply);
    } else if (word == u"assert") {
        cl::trace_format(reply, "assert_count=%?\n", assert_count.load());
    } else if (word == u"set_assert") {
        if (read_command_number(cursor, number)) {
            assert_count.exchange(uint32_t(number));
            // Reads the counter again instead of echoing the number, so an increment arriving in
            // between shows in the answer.
            cl::trace_format(reply, "assert_count=%?\n", assert_count.load());
        } else {
            cl::trace_write(reply, "invalid assert_count\n");
        }
    } else if (word == u"mem") {
        rt::kernel_alloc_stats(reply);
    } else if (word == u"memstat") {
        bool now_on = !cl::alloc_statistics.load();
        cl::alloc_statistics.store(now_on);
        cl::trace_format(reply, "memory stats tracking is now: %?\n", now_on ? "on" : "off");
    } else if (word == u"set_events") {
        set_unload_event();
    } else if (word == u"gset") {
        var_set_command(cursor, reply, settings.vars, nullptr);
    } else if (word == u"flush") {
        flush_settings(settings, reply);
    } else if (word == u"flush_usage_logs") {
        clients_notify_all(8, 0);
        cl::trace_write(reply, "traffic stats flushed.\n");
    } else if (word == u"timerstyle") {
        timerstyle_command(cursor, reply, settings.ini, settings.section);
    } else if (rtt_tab* table = rtt_table_named(settings, word)) {
        // Reached only when no fixed word above matched, so a table named like one of them could
        // not be addressed here. The word goes along as the table's name for the command.
        rtt_tab_command(*table, cursor, reply, settings.ini, settings.section, word);
    } else if (word == u"help") {
        cl::trace_write(reply, help_block);
        // Passed on although text was written, so that a caller with more help to give can add its
        // own.
        return passed_on;
    } else {
        return passed_on;
    }
    return answered;
}

// The command_scope supplies the text to run, the text to trace and the tracer for the answers.
// One reply string can serve several commands in turn, as global_run_command_list does.
void global_command_dispatch(std::u16string_view command, std::u16string& reply)
{
    command_scope scope(command, reply);
    if (!scope.quiet)
        cl::trace_format(&cl::msg_tracer, "kez global command: '%?'\n", scope.traced);
    if (scope.empty()) {
        cl::trace_write(scope.out(), empty_command_reply);
    } else {
        global_settings* settings = the_global_settings();
        // Without a settings object the command counts as not handled, so it gets the same answer
        // as an unknown word and nothing is dereferenced.
        bool not_handled = !settings || global_commands(*settings, scope.text(), scope.out()) == passed_on;
        if (not_handled && reply.empty() && !scope.quiet)
            cl::trace_write(scope.out(), unhandled_without_port);
    }
    // Needed for texts such as the help block, which begins with a line feed to stand apart from
    // earlier output.
    trim_leading_line_feeds(reply);
}

void global_run_command_list(std::u16string_view text, std::u16string& reply)
{
    for_each_command(text, [&](std::u16string_view command) { global_command_dispatch(command, reply); });
}

// Changes nothing itself: the caller must apply a result of 1 or 0, although the reply already
// says "switched". With current true, "off" returns 0, while "on", an empty word and an unknown
// word return -1, each with its own reply.
int on_off_switch(const char16_t*& cursor, bool current, std::u16string_view name, cl::tracer* reply)
{
    // The cursor is the caller's own, passed by reference, so the caller can continue with
    // whatever follows the word.
    std::u16string_view word = command_word(cursor);
    const char* state = current ? "on" : "off";
    if (word.empty()) {
        cl::trace_format(reply, "%? is %?\n", name, state);
    } else if (word == u"on" || word == u"1") {
        if (!current) {
            cl::trace_format(reply, "%? switched on.\n", name);
            return 1;
        }
        cl::trace_format(reply, "%? is already on.\n", name);
    } else if (word == u"off" || word == u"0") {
        if (current) {
            cl::trace_format(reply, "%? switched off.\n", name);
            return 0;
        }
        cl::trace_format(reply, "%? is already off.\n", name);
    } else {
        cl::trace_format(reply, "use 'on' or 'off' to switch %? on or off.\n", name);
    }
    return -1;
}
