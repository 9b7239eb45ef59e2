// client_commands.cpp: the commands without a port ("ports", "port_stats",
// "stat_infos", "pcnt", "ver", "version", "echo", "openby", "dns_names",
// "adapter_info", "speed_info") and the report of the packet counters.
#include "driver/port/client_commands.h"

#include <cstdint>
#include <set>
#include <string>

#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/text/char_class.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "driver/ndis/adapter_info_text.h"
#include "driver/control/command_text.h"
#include "driver/analyze/dns_query_names.h"
#include "driver/port/ndis_client.h"
#include "driver/control/open_tracker.h"
#include "driver/control/os_info_text.h"
#include "driver/common/packet_entry_info.h"
#include "driver/port/port_chain.h"
#include "driver/port/port_listings.h"
#include "driver/port/port_status.h"
#include "driver/port/port_table.h"
#include "driver/control/shared_stat_info.h"
#include "driver/control/version_text.h"

namespace {

// Answers command words that concern the driver as a whole and writes each answer to the caller's
// tracer. client_commands takes the first word, has port_list_options read the flags for the
// commands that use them, and then calls the matching writer. The listings built here collect
// their text under port_table.lock and write it once the lock is released, so the table is not
// held during output. A word without a match is passed on to the next handler, and so is "help"
// once this block is written.
constexpr const char* help_block =
    "\nports       list all ports.  accepts -json\n"
    "port_stats  list all port stats\n"
    "pcnt        show packet counters\n"
    "ver         print Korvalune version info\n"
    "openby      show which processes have opened the device\n"
    "speed_info  list TS and line parameters for all ports.  accepts -json and -raw.\n"
    "stat_infos  list line statistics for all ports in JSON format\n";

// A share in hundredths of a percent; 0 of nothing is 0.
uint64_t hundredths(uint64_t part, uint64_t whole)
{
    // The zero test guards the division. 1 of 4 gives 10000 / 4 = 2500, which is 25.00 percent; 1
    // of 3 is cut to 3333.
    return whole ? part * 10000 / whole : 0;
}

// Adds nothing for a zero count, so a quiet driver gets a short line; a resent_drop of 3 adds ",
// resent_drop=3".
void optional_count(std::string& text, const char* name, uint64_t value)
{
    if (value)
        cl::format_append(text, ", %?=%?", name, value);
}

// Reports how much of the traffic went through one offload, by packets and by bytes. The average
// is a whole number, 3000 bytes in 2 packets giving 1500, and is 0 when there were no packets.
void offload_line(std::string& text, const char* name, uint64_t packets, uint64_t all, uint64_t bytes,
                  uint64_t all_bytes)
{
    cl::format_append(text, "%?: %? of %? (%,.02u%%) packets, %? of %? (%,.02u%%) bytes, %? avg bytes\n", name,
                      packets, all, hundredths(packets, all), bytes, all_bytes, hundredths(bytes, all_bytes),
                      packets ? bytes / packets : 0);
}

// Every port with a chain, once per chain number.
void ports_listing(cl::tracer* out, bool json)
{
    // Built in full under the lock and written afterwards, so the entries come from one state of
    // the port table.
    std::string text;
    int written = 0;
    {
        cl::mutex_auto g(&port_table.lock);
        std::set<uint32_t> numbers;
        for (ndis_client* p : port_table.ports) {
            // The order of the tests matters: a chain without info is skipped before its number
            // goes into the set, so it cannot hide a later port with the same number. The failed
            // insert is what drops repeats.
            port_chain* chain = p->chain;
            if (!chain || !chain->info || !numbers.insert(chain->number).second)
                continue;
            // Commas belong to the JSON array only. The count of entries written decides, not the
            // loop position, because skipped ports must leave no comma.
            if (json && written)
                text += ",";
            port_status_json(text, chain->number, *chain->info, chain, json);
            ++written;
        }
    }
    if (!written)
        cl::trace_write(out, "no ports currently open.\n");
    else
        cl::trace_write(out, json ? "[" + text + "]" : text);
}

// Walks the statistics blocks instead of the ports, so no chain is at hand and port_status_json
// gets a null one. Each block is listed, without the check for repeated numbers that ports_listing
// makes.
void port_stats_listing(cl::tracer* out, bool json)
{
    std::string text;
    bool any = false;
    {
        cl::mutex_auto g(&port_table.lock);
        for (shared_stat_info* s : port_table.stat_blocks) {
            if (json && any)
                text += ",";
            port_status_json(text, s->index, *s->record, nullptr, json);
            any = true;
        }
    }
    if (!any)
        cl::trace_write(out, "no port_stats currently in use.\n");
    else
        cl::trace_write(out, json ? "[" + text + "]" : text);
}

// The output is JSON whatever options follow the word, and with no blocks it is the empty array
// "[]", not a sentence as in the other listings.
void stat_infos_listing(cl::tracer* out)
{
    std::string text = "[";
    {
        cl::mutex_auto g(&port_table.lock);
        for (shared_stat_info* s : port_table.stat_blocks) {
            // The text starts as "[", so a length above 1 means an entry is already there and
            // needs a comma after it.
            if (text.size() > 1)
                text += ",";
            stat_info_json(text, *s->record);
        }
    }
    text += "]";
    cl::trace_write(out, text);
}

void ver_report(cl::tracer* out)
{
    std::u16string text = cl::to_wide(driver_banner_line());
    text += u"NDIS 6 lightweight filter, built for the simulated kernel of this machine\n\n";
    text += os_info_text();
    cl::trace_write_w(out, text);
}

}  // namespace

std::string driver_banner_line()
{
    return cl::format("This is Korvalune (x64) v%?.%02?, build %?\n", product_version_major, product_version_minor,
                      product_version_build);
}

std::string packet_counters_text(bool counting_on)
{
    const packet_counters& c = global_packet_counters;
    std::string text;
    // The warning only goes in front; the figures follow whether counting is on or off.
    if (!counting_on)
        text = "warning: counting is currently disabled.  enable with \"kez gset global_counters 1\"\n";
    // Each counter is copied once, so the printed number and the difference worked out below use
    // the same value even if the driver counts on meanwhile.
    const uint64_t tx_in = c.tx_in, tx_out = c.tx_out, resent_drop = c.tx_resent_drop,
                   rwin_expand_insert = c.tx_rwin_expand_insert, tx_drop_queue = c.tx_drop_queue,
                   max_queue = c.tx_max_queue, wan_arp = c.tx_wan_arp, purge = c.tx_purge,
                   ping_insert = c.tx_ping_insert, talk_insert = c.tx_talk_insert;
    cl::format_append(text, "tx packets: in=%?, out=%?", tx_in, tx_out);
    optional_count(text, "resent_drop", resent_drop);
    optional_count(text, "rwin_expand_insert", rwin_expand_insert);
    optional_count(text, "drop_queue", tx_drop_queue);
    optional_count(text, "max_queue", max_queue);
    optional_count(text, "wan_arp", wan_arp);
    optional_count(text, "purge", purge);
    optional_count(text, "ping_insert", ping_insert);
    optional_count(text, "talk_insert", talk_insert);
    // Packets still held in the driver; negative when a count ran ahead.
    const int64_t tx_held = int64_t(tx_in + talk_insert + ping_insert + rwin_expand_insert - purge - wan_arp -
                                    max_queue - tx_drop_queue - resent_drop - tx_out);
    // Packets that the driver inserted count as input; those dropped, purged or taken aside count
    // as gone. With in=10, ping_insert=2 and out=11 the difference is 1. With in=5 and out=6 the
    // unsigned sum wraps, and the signed cast turns it into -1.
    cl::format_append(text, "; diff=%d\n", tx_held);

    const uint64_t rx_in = c.rx_in, rx_out = c.rx_out, rx_drop_queue = c.rx_drop_queue,
                   ping_reply = c.rx_ping_reply, net_talk = c.rx_net_talk, expand_rwin = c.rx_expand_rwin;
    cl::format_append(text, "rx packets: in=%?, out=%?", rx_in, rx_out);
    optional_count(text, "drop_queue", rx_drop_queue);
    optional_count(text, "ping_reply", ping_reply);
    optional_count(text, "net_talk", net_talk);
    optional_count(text, "expand_rwin", expand_rwin);
    // The same balance for the receive side, where nothing is added to the input: in=8, net_talk=1
    // and out=7 give 0.
    const int64_t rx_held = int64_t(rx_in - net_talk - ping_reply - rx_drop_queue - expand_rwin - rx_out);
    cl::format_append(text, "; diff=%d\n", rx_held);

    const uint64_t copied = c.copied, zero_copy = c.zero_copy;
    // The whole is copied plus zero_copy, so 1 copied and 3 not copied read as 1 of 4, or 25
    // percent.
    cl::format_append(text, "low resources: %? of %? (%,.02u%%)\n", copied, copied + zero_copy,
                      hundredths(copied, copied + zero_copy));
    offload_line(text, "LSO", c.tx_lso, c.tx_all, c.tx_lso_bytes, c.tx_all_bytes);
    offload_line(text, "RSC", c.rx_rsc, c.rx_all, c.rx_rsc_bytes, c.rx_all_bytes);
    return text;
}

bool client_commands(const char16_t* cursor, cl::tracer* out)
{
    cl::skip_class(cursor, cl::cc_space);
    if (!*cursor)
        return answered;
    // The cursor is used again below for the rest of the line, so the word must be taken before
    // the options or the echo text are read.
    const std::u16string_view word = command_word(cursor);
    bool json = false, raw = false, inuse = false;
    if (word == u"pcnt") {
        cl::trace_write(out, packet_counters_text(global_counters_on()));
    } else if (word == u"ver") {
        ver_report(out);
    } else if (word == u"version") {
        cl::trace_write(out, product_version_text() + "\n");
    } else if (word == u"echo") {
        cl::skip_class(cursor, cl::cc_space);
        // Only the white space before the text is skipped; what follows is returned as typed, with
        // a line feed added.
        cl::trace_write_w(out, std::u16string(cursor) + u"\n");
    } else if (word == u"openby") {
        std::u16string text = u"the following processes have opened the device:\n";
        opener_list_text(text);
        cl::trace_write_w(out, text);
    } else if (word == u"ports") {
        // One call parses all three flags, and each command then uses those it passes to its
        // writer; here that is json alone.
        port_list_options(cursor, json, raw, inuse);
        ports_listing(out, json);
    } else if (word == u"port_stats") {
        port_list_options(cursor, json, raw, inuse);
        port_stats_listing(out, json);
    } else if (word == u"stat_infos") {
        stat_infos_listing(out);
    } else if (word == u"dns_names") {
        cl::trace_write(out, dns_query_names_text());
    } else if (word == u"adapter_info") {
        port_list_options(cursor, json, raw, inuse);
        adapter_info_text(out, json, inuse);
    } else if (word == u"speed_info") {
        port_list_options(cursor, json, raw, inuse);
        ports_speed_info(out, json, raw);
    } else if (word == u"help") {
        // Passed on even though text was written, so that later handlers can add their own help.
        cl::trace_write(out, help_block);
        return passed_on;
    } else {
        return passed_on;
    }
    return answered;
}
