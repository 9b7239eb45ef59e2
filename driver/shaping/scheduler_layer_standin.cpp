// scheduler_layer_standin.cpp: the scheduler layer's class sets, the
// classification of every packet of the port, the life cycle of the sets
// with the port, and the commands of the class sets, "limit", "reload",
// "save", "showiplists" and "showhomenet".
#include "driver/shaping/scheduler_layer_standin.h"

#include <string>
#include <vector>

#include "common/format/tformat.h"
#include "common/ini/cached_ini.h"
#include "common/packet/transfer_block.h"
#include "driver/common/ts_info.h"
#include "driver/classify/lists/iplist_registry.h"
#include "driver/classify/rules/class_command.h"
#include "driver/classify/rules/class_set_ini.h"
#include "driver/control/command_text.h"
#include "driver/control/driver_statics.h"
#include "driver/control/chain_parts.h"

namespace {

// Sorts a port's packets into traffic classes and discards those whose class is marked to drop.
// send and receive ask lim_set first and reg_set second, let dropped count and release a refused
// packet, and otherwise hand it to passthrough_layer in the same call. The constructor creates
// both sets, connect and disconnect clear or flush their queues, and notify rebuilds or reloads
// their filters. The command method works on the same two sets, so a reload changes how the next
// packets are classified.
const char* const schedule_help =
    "\nreload    reload settings from ini file\n   -filter         reload filters\n   -iplist         reload "
    "iplists\nsave      save filter/class settings to ini file.\n   -class or -filter to save classes or "
    "filters.\nsetkey <section> <key> <value>\n          set <key>=<value> in <section> in settings.ini\nquerykey "
    "<section> <key>\n          query <key> from <section> in settings.ini\ndelkey <section> <key>\n          delete "
    "<key> from <section> in settings.ini\nquerysect <section>\n          query section <section> in "
    "settings.ini\nset_port_prio <section> <value>\n          Set ports for priority <section> to <value>.  Valid "
    "<section>s are:\n          \"[lr]ports_(higher|high|normal|low|lowest)\".\nquery_port_prio <section>\n        "
    "  Query priority ports for <section>.\nshowiplists  show a list of all loaded iplists";

// The option words of the rest of a line; false (after the reply) at the
// first word that is not one of the allowed ones.
bool read_options(const char16_t* cursor, const std::vector<std::u16string_view>& allowed,
                  std::vector<bool>& given, cl::tracer* out)
{
    given.assign(allowed.size(), false);
    for (;;) {
        const std::u16string_view word = command_word(cursor);
        if (word.empty())
            return true;
        // The search stops at the first equal word, and comparison is exact, so "-Filter" is
        // refused where "-filter" is allowed.
        bool known = false;
        for (size_t i = 0; i < allowed.size(); ++i)
            if (word == allowed[i]) {
                given[i] = known = true;
                break;
            }
        if (!known) {
            cl::trace_format(out, "unrecognized option '%?'.\n", std::u16string(word));
            return false;
        }
    }
}

// Filters of the set released and read again from its section.
void reload_filters(limit_set& set, cl::tracer* out)
{
    // Clearing comes first because the two loads that follow fill the set again from the settings.
    limit_set_clear_filters(set);
    limit_set_load_classes(set);
    limit_set_load_filters(set, out);
}

bool reload_ini(cl::cached_ini* ini)
{
    // Null passes as a success: a file that was never loaded has nothing to read again.
    return !ini || ini->reload_locked();
}

}  // namespace

ts_schedule::ts_schedule(chain_parts* owner) : chain(owner)
{
    // An owner may be null; the port then carries null pointers, which the users of this structure
    // have to expect.
    const limit_set_port port{owner ? owner->info : nullptr, owner ? owner->analyze : nullptr, nullptr};
    // The two sets differ in their section names, which keeps their settings apart in the ini
    // files: limit_classes and limit_filters here, classes and filters for the regular set.
    limit_set_create(lim_set, port, 1, "limit", u"limit_classes", u"limit_filters");
    limit_set_create(reg_set, port, 0, "regular", u"classes", u"filters");
}

ts_schedule::~ts_schedule()
{
    // The flag goes up before the queues are destroyed, so that code looking at it sees the layer
    // closing first.
    stopping = true;
    limit_set_destroy_queues(lim_set);
    limit_set_destroy_queues(reg_set);
}

bool ts_schedule::dropped(traffic_class* cls, cl::transfer_block* pkt, bool received)
{
    // Null means that no class was found for the packet, and it then passes like one of an
    // ordinary class.
    if (!cls || !cls->is_drop)
        return false;
    // The length has to be read before the release below, since the record belongs to the packet.
    // After a true result the caller must not touch the packet again.
    const uint32_t length = ts_info_of(pkt)->entry.parse.ip_length;
    // The direction picks the counters: a received packet of 1500 bytes adds 1500 to bytes_sent
    // and 1 to packets_sent, while one being sent adds the same to bytes_queued_total and
    // packets_queued_total.
    if (received) {
        cls->bytes_sent += length;
        ++cls->packets_sent;
    } else {
        cls->bytes_queued_total += length;
        ++cls->packets_queued_total;
    }
    pkt->release();
    return true;
}

// A packet the analysis did not stamp (passthru 3 runs packets through the
// chain unanalysed) has no record of its own to classify by: what the
// record holds is an earlier packet's.
namespace {
bool stamped(cl::transfer_block* pkt, const ts_info& info) { return info.analyzer && info.packet == pkt; }
}  // namespace

void ts_schedule::send(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    // The LAN peer exchange's own datagrams pass by the class sets.
    if (stamped(pkt, info) && !(info.flags & tsf_net_talk)) {
        // The strict set decides first; a packet it drops is never classified or counted by the
        // regular set. The return is required because the packet has been released.
        if (dropped(limit_set_classify(lim_set, info), pkt, false))
            return;
        if (dropped(limit_set_classify(reg_set, info), pkt, false))
            return;
    }
    // Packets without a valid stamp and peer exchange datagrams arrive here unclassified, together
    // with those neither set dropped.
    passthrough_layer::send(pkt);
}

void ts_schedule::receive(cl::transfer_block* pkt)
{
    ts_info& info = *ts_info_of(pkt);
    // These are the same tests and the same set order as in send; only the flag handed to dropped
    // differs, which selects the other pair of counters.
    if (stamped(pkt, info) && !(info.flags & tsf_net_talk)) {
        if (dropped(limit_set_classify(lim_set, info), pkt, true))
            return;
        if (dropped(limit_set_classify(reg_set, info), pkt, true))
            return;
    }
    passthrough_layer::receive(pkt);
}

void ts_schedule::connect(cl::message* msg)
{
    connected = true;
    if (cl::cached_ini* ini = settings_ini())
        cl::trace_format(&cl::msg_tracer, "reading scheduler settings from '%?'\n", ini->file_name);
    // Both sets start the connection with cleared class queues, before the layer below learns of
    // it.
    limit_set_clear_class_queues(lim_set);
    limit_set_clear_class_queues(reg_set);
    passthrough_layer::connect(msg);
}

void ts_schedule::disconnect(cl::message* msg)
{
    connected = false;
    // The queues are flushed before the message goes on, so nothing is left waiting in either set
    // when the rest of the chain handles the disconnect.
    limit_set_flush_queues(lim_set);
    limit_set_flush_queues(reg_set);
    // The ini files are shared objects that may not be loaded, hence the separate null test for
    // each.
    if (cl::cached_ini* ini = settings_ini())
        ini->schedule_refresh();
    if (cl::cached_ini* ini = user_ini())
        ini->schedule_refresh();
    passthrough_layer::disconnect(msg);
}

void ts_schedule::notify(uint64_t type, uint64_t value)
{
    // Type 2 only rebuilds the lists from the filters already in memory, while type 6 throws the
    // filters away and loads both sets again from the settings.
    if (type == 2) {
        limit_set_build_filter_lists(lim_set);
        limit_set_build_filter_lists(reg_set);
    } else if (type == 6) {
        // The sections must be in step before the first load, because both sets read from them.
        schedule_ini_sync_sections();
        limit_set_clear_filters(lim_set);
        limit_set_load(lim_set);
        limit_set_clear_filters(reg_set);
        limit_set_load(reg_set);
    }
    // Handled types are forwarded too, and the call names old_connection directly, so a notify
    // added in passthrough_layer would be bypassed.
    cl::old_connection::notify(type, value);
}

bool ts_schedule::command(const char16_t* text, cl::tracer* out)
{
    const char16_t* cursor = text;
    const std::u16string_view first = command_word(cursor);
    if (first.empty())
        return answered;
    // The regular set gets the untouched line instead of the cursor, since it reads the first word
    // itself.
    if (limit_command(reg_set, text, out) == answered)
        return answered;
    if (first == u"limit") {
        while (*cursor == u' ' || *cursor == u'\t' || *cursor == u'\n' || *cursor == u'\v' || *cursor == u'\f' ||
               *cursor == u'\r')
            ++cursor;
        limit_command(lim_set, cursor, out);
        return answered;
    }
    if (first == u"reload") {
        std::vector<bool> given;
        if (!read_options(cursor, {u"-filter", u"-iplist", u"-homenet"}, given, out))
            return answered;
        // The option marks follow the order of the list above: 0 is -filter, 1 is -iplist, 2 is
        // -homenet. "reload -homenet" thus leaves both sets alone.
        const bool any = given[0] || given[1] || given[2];
        const bool filters = !any || given[0], iplists = given[1], homenet = !any || given[2];
        // This test stands before all changes, so a failure leaves sets, ip lists and home network
        // as they were.
        if (!reload_ini(settings_ini()) || !reload_ini(user_ini())) {
            cl::trace_write(out, "unable to load filter settings: file(s) inaccessible\n");
            return answered;
        }
        if (iplists && iplists_reload(out))
            cl::trace_write(out, "iplist settings reloaded.\nfilter settings are reloaded for all ports.\n");
        if (filters) {
            schedule_ini_sync_sections();
            reload_filters(lim_set, out);
            reload_filters(reg_set, out);
            cl::trace_write(out, "filter settings reloaded.\n");
        }
        if (homenet)
            homenet_load();
        return answered;
    }
    if (first == u"save") {
        std::vector<bool> given;
        if (!read_options(cursor, {u"-class", u"-filter"}, given, out))
            return answered;
        // Without an option both parts are saved; "save -class" makes given[0] true and skips the
        // filters.
        const bool any = given[0] || given[1];
        if (!any || given[0]) {
            limit_set_save_classes(lim_set, out);
            limit_set_save_classes(reg_set, out);
        }
        if (!any || given[1]) {
            limit_set_save_filters(lim_set, out);
            limit_set_save_filters(reg_set, out);
        }
        return answered;
    }
    if (first == u"showiplists") {
        iplists_print(out);
        return answered;
    }
    if (first == u"showhomenet") {
        homenet_print(out);
        return answered;
    }
    // The line is passed on after the text is printed, which lets further handlers answer "help"
    // as well.
    if (first == u"help")
        cl::trace_write(out, schedule_help);
    return passed_on;
}
