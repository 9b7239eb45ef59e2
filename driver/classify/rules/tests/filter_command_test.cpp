// filter_command_test.cpp: the filter, fstat, fwstat, cstat and classes
// commands through a class set's command entry, with their replies, the
// saved section and the displays of counters.
#include "driver/classify/rules/filter_command.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/classify/rules/class_stats.h"
#include "driver/classify/rules/tests/class_set_fixture.h"

namespace {

using namespace classify_test;

// Adds two classes on top of whatever the given file loads, because a filter naming an undeclared
// class is refused. The commands also save their classes, so the settings hold more than filters,
// and the tests built on this look for parts of the file instead of comparing it whole.
struct port_with_filters : class_sets {
    explicit port_with_filters(const std::string& file = "") : class_sets(file)
    {
        command("class web -prio 5");
        command("class mail -prio 3");
    }
    // Joins the filter texts with a closing "|" each, so order and count can be compared as one
    // string, and an empty set gives an empty string.
    std::string texts()
    {
        std::string s;
        for (const traffic_filter& f : regular->filters)
            s += utf8(f.text) + "|";
        return s;
    }
};

// Follows one filter from the command to the list, the display and the saved section, for both the
// regular and the limit set.
TEST(filter_command, append_list_and_save)
{
    port_with_filters port;
    EXPECT_EQ(port.command("filter -A -tcp-dport 80,443 -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    // A listed filter starts with its position, followed by r if it applies to received packets
    // and t if it applies to sent ones. Without a direction condition both letters appear.
    EXPECT_EQ(port.command("filter"), " 0 rtc  -tcp-dport 80,443 -c web\n");
    // With -print the reply lists the whole set between the change and the save message. The word
    // remains part of the stored text, so it shows up in the listing and in the file.
    EXPECT_EQ(port.command("filter -A -tx -udp-dport 53 -c mail -print"),
              "filter appended at the end.\n 0 rtc  -tcp-dport 80,443 -c web\n 1 -tc  -tx -udp-dport 53 -c mail -print\n"
              "regular filter settings saved.\n");
    // The word limit sends the command to the other set, which counts its positions from 0 by
    // itself and saves to a section of its own.
    EXPECT_EQ(port.command("limit filter -A -rx -c default"),
              "filter appended at the end.\nlimit filter settings saved.\n");
    EXPECT_EQ(port.command("limit filter"), " 0 r--  -rx -c default\n");
    const std::string file = port.file_after_write_back();
    EXPECT_NE(file.find("[filters]\nfilter=-tcp-dport 80,443 -c web\nfilter=-tx -udp-dport 53 -c mail -print\n"),
              std::string::npos)
        << file;
    EXPECT_NE(file.find("[limit_filters]\nfilter=-rx -c default\n"), std::string::npos) << file;
}

// Tries refused commands first and then one successful change of each kind, comparing the order of
// the list along the way.
TEST(filter_command, positions_and_their_messages)
{
    port_with_filters port;
    port.command("filter -A -tx -c web");
    port.command("filter -A -rx -c web");
    port.command("filter -A -tcp-dport 25 -c mail");
    struct row {
        std::string line, reply, after;
    };
    // The state that each refused command must leave behind: three filters at positions 0 to 2.
    const std::string all = "-tx -c web|-rx -c web|-tcp-dport 25 -c mail|";
    // Position 3 is one past the end, which -I accepts for inserting there while -R, -D and -M
    // refuse it. 4294967296 is 2 to the 32nd, so cut to 32 bits it would be 0 and hit the first
    // filter. Messages quote the line from where reading stood: the destination of "-M 0  3"
    // appears with its two blanks, and a bad protocol with the rest of the line.
    const row rows[] = {
        {"filter -X", "filter command '-X' unrecognized, use -A, -I, -M, -R or -D.\n", all},
        {"filter -a -tx -c web", "filter command '-a' unrecognized, use -A, -I, -M, -R or -D.\n", all},
        {"filter -I x -tx -c web", "bad value '' for filter -I.\n", all},
        {"filter -R", "bad value '' for filter -R.\n", all},
        {"filter -D web", "bad value '' for filter -D.\n", all},
        {"filter -I 4 -tx -c web", "filter position '4' is too high.\n", all},
        {"filter -R 3 -tx -c web", "filter position '3' is too high.\n", all},
        {"filter -D 3", "filter position '3' is too high.\n", all},
        {"filter -D -1", "filter position '-1' is too high.\n", all},
        // Numbers past 32 bits are too high, not their low bits.
        {"filter -D 4294967296", "filter position '4294967296' is too high.\n", all},
        {"filter -D 18446744073709551616", "filter position '18446744073709551616' is too high.\n", all},
        {"filter -I 4294967296 -tx -c web", "filter position '4294967296' is too high.\n", all},
        {"filter -R 4294967297 -tx -c web", "filter position '4294967297' is too high.\n", all},
        {"filter -M 4294967296 0", "filter position '4294967296' is too high.\n", all},
        {"filter -M 0 4294967298", "filter position ' 4294967298' is too high.\n", all},
        {"filter -M 3 0", "filter position '3' is too high.\n", all},
        {"filter -M 0  3", "filter position '  3' is too high.\n", all},
        {"filter -M x 0", "bad source value '' for filter -M.\n", all},
        {"filter -M 0 x", "bad destination value ' ' for filter -M.\n", all},
        {"filter -A -tx -c nothere", "class 'nothere' not yet declared.\n", all},
        {"filter -I 0 -TX -c web", "unknown filter condition '-TX'.\n", all},
        {"filter -R 1 -p 300 -c web", "invalid ip protocol '300 -c web'.\n", all},
    };
    // The texts are compared after each row, so a command that reports an error but still changes
    // the list is caught at the row that did it.
    for (const row& r : rows) {
        EXPECT_EQ(port.command(r.line), r.reply) << r.line;
        EXPECT_EQ(port.texts(), r.after) << r.line;
    }
    // The destination counts in the list as it stands after the move: the first filter ends at
    // index 2 and the two behind it move up by one.
    EXPECT_EQ(port.command("filter -M 0 2"), "filter moved from position 0 to 2.\nregular filter settings saved.\n");
    EXPECT_EQ(port.texts(), "-rx -c web|-tcp-dport 25 -c mail|-tx -c web|");
    // There is no -udp condition; the protocol is given with -p, as in the next command. The
    // refusal leaves the position free for that command.
    EXPECT_EQ(port.command("filter -I 3 -udp -c web"), "unknown filter condition '-udp'.\n");
    // Three filters are present, so position 3 means inserting at the end.
    EXPECT_EQ(port.command("filter -I 3 -p udp -c web"),
              "filter inserted at position 3.\nregular filter settings saved.\n");
    EXPECT_EQ(port.command("filter -I 0 -p icmp -c mail"),
              "filter inserted at position 0.\nregular filter settings saved.\n");
    EXPECT_EQ(port.texts(), "-p icmp -c mail|-rx -c web|-tcp-dport 25 -c mail|-tx -c web|-p udp -c web|");
    // Gives the old filter a count, so that the check after the replacement can tell a fresh
    // filter from one that inherited its counters.
    port.regular->filters[1].rx_matches = 7;
    // The replacement carries -print, so the full list comes between the change and the save
    // message.
    EXPECT_EQ(port.command("filter -R 1 -p tcp -c web -print"),
              "filter at position 1 replaced.\n 0 rtc  -p icmp -c mail\n 1 rtc  -p tcp -c web -print\n"
              " 2 rtc  -tcp-dport 25 -c mail\n 3 -tc  -tx -c web\n 4 rtc  -p udp -c web\n"
              "regular filter settings saved.\n");
    EXPECT_EQ(port.regular->filters[1].rx_matches, 0u);
    EXPECT_EQ(port.command("filter -D 0"), "filter at position 0 deleted.\nregular filter settings saved.\n");
    EXPECT_EQ(port.texts(), "-p tcp -c web -print|-tcp-dport 25 -c mail|-tx -c web|-p udp -c web|");
    // The lists follow every change: a sent TCP packet to port 25 goes to mail.
    packet smtp(tcp4(1000, 25));
    // The first matching filter decides. "-p tcp -c web" stands ahead of the port 25 filter and
    // takes the packet; once the latter has moved to position 0, the same packet goes to mail.
    EXPECT_EQ(limit_set_classify(*port.regular, smtp.info()), limit_set_find_class(*port.regular, u"web"));
    port.command("filter -M 1 0");
    EXPECT_EQ(limit_set_classify(*port.regular, smtp.info()), limit_set_find_class(*port.regular, u"mail"));
}

// Saving filters may touch only the filter section: comments, unknown keys, their spacing and the
// order of the sections have to stay as the user wrote them.
TEST(filter_command, filters_survive_a_restart_with_the_rest_of_the_file_kept)
{
    const std::string file = "; my settings\n[filters]\nfilter=-rx -c web\n"
                             "[classes]\nclass=web -prio 5\n[other]\n; keep me\nx=y\nunknown = 1\n";
    // Uses class_sets itself, since port_with_filters would save classes and change the file under
    // test. The filters stand ahead of the classes here, so loading has to know the classes before
    // it resolves "-c web".
    class_sets port(file);
    EXPECT_EQ(port.command("filter -A -tcp-dport 80,443 -c web"),
              "filter appended at the end.\nregular filter settings saved.\n");
    // The new line goes to the end of its section. The class section gains no lines for default
    // and drop, which shows that it was not written again.
    EXPECT_EQ(port.file_after_write_back(), "; my settings\n[filters]\nfilter=-rx -c web\nfilter=-tcp-dport 80,443 -c web\n"
                                            "[classes]\nclass=web -prio 5\n[other]\n; keep me\nx=y\nunknown = 1\n");
    port.restart();
    // After the restart both filters are back in order, with directions worked out anew from their
    // texts: r alone for -rx, both letters for the port filter.
    EXPECT_EQ(port.command("filter"), " 0 r-c  -rx -c web\n 1 rtc  -tcp-dport 80,443 -c web\n");
}

// Classifying a packet is what counts a match, on the filter that took it or on the no-match line.
TEST(filter_command, fstat_counts_and_clears)
{
    port_with_filters port;
    port.command("filter -A -tcp-dport 80 -c web");
    port.command("filter -A -tcp-dport 25 -c mail");
    packet http(tcp4(1000, 80)), other(tcp4(1000, 81));
    for (int i = 0; i < 3; ++i)
        limit_set_classify(*port.regular, http.info());
    limit_set_classify(*port.regular, other.info());
    // Three packets to port 80 count for the first filter and the one to port 81 for no filter.
    // The port 25 filter has no matches and is left out of the display.
    const std::string stats = "Filter statistics                 sent       rcvd\n"
                              "-tcp-dport 80 -c web\n"
                              "                                     3          0\n"
                              "\nno match                             1          0\n\n";
    EXPECT_EQ(port.command("fstat"), stats);
    // An unknown option is reported, but the statistics follow all the same and nothing is
    // cleared.
    EXPECT_EQ(port.command("fstat -all"), "unrecognized option '-all'.\n" + stats);
    // Clearing comes after the display, so this reply still has the old counts; the zeros appear
    // in the next one.
    EXPECT_EQ(port.command("fstat -clear"), stats);
    // With no filter left to show, the header disappears as well, but the no-match line is printed
    // even at zero.
    EXPECT_EQ(port.command("fstat"), "\nno match                             0          0\n\n");
}

TEST(filter_command, fstat_repeats_its_header_every_ten_filters)
{
    port_with_filters port;
    for (int i = 0; i < 12; ++i) {
        port.command("filter -A -tcp-dport " + std::to_string(100 + i) + " -c web");
        // Filters without matches are not displayed, so each one needs a count to take part in the
        // header spacing.
        port.regular->filters.back().tx_matches = 1;
    }
    const std::string reply = port.command("fstat");
    size_t headers = 0;
    // The search resumes one character past the last hit, otherwise it would find the same header
    // forever.
    for (size_t at = reply.find("Filter statistics"); at != std::string::npos;
         at = reply.find("Filter statistics", at + 1))
        ++headers;
    // Twelve displayed filters need a header before the first and another before the eleventh,
    // which is the one for port 110.
    EXPECT_EQ(headers, 2u);
    EXPECT_NE(reply.find("Filter statistics                 sent       rcvd\n-tcp-dport 110 -c web\n"),
              std::string::npos)
        << reply;
}

TEST(filter_command, fwstat_shows_drops_only)
{
    port_with_filters port;
    port.command("filter -A -tcp-dport 23 -c drop");
    port.command("filter -A -tcp-dport 80 -c web");
    // Counters are set by hand so that filters and drop class have known values without any
    // packets.
    port.regular->filters[0].tx_matches = 2;
    port.regular->filters[1].tx_matches = 5;
    port.regular->drop.packets_queued_total = 2;
    port.regular->drop.bytes_queued_total = 120;
    // The web filter has 5 matches yet is missing, because only filters leading to drop belong
    // here. The 120 bytes come from the drop class, as a filter's match count says nothing about
    // sizes.
    EXPECT_EQ(port.command("fwstat"),
              "Firewall statistics               sent       rcvd     bytes sent     bytes rcvd\n"
              "Total                                2          0            120              0\n\n"
              "Filter statistics                 sent       rcvd\n"
              "-tcp-dport 23 -c drop\n"
              "                                     2          0\n\n");
}

// Matches of a filter to another class must not bring out the firewall report, whichever value the
// last argument has.
TEST(filter_command, the_disconnect_report_writes_nothing_without_drops)
{
    port_with_filters port;
    port.command("filter -A -tcp-dport 23 -c drop");
    port.command("filter -A -tcp-dport 80 -c web");
    port.regular->filters[1].tx_matches = 5;
    reply quiet;
    firewall_stats_print(*port.regular, quiet.out(), false, false, true);
    firewall_stats_print(*port.regular, quiet.out(), false, false, false);
    EXPECT_EQ(quiet.take(), "");
    // One received packet on the drop filter is enough for output, even with the counters of the
    // drop class still at zero.
    port.regular->filters[0].rx_matches = 1;
    firewall_stats_print(*port.regular, quiet.out(), false, false, true);
    EXPECT_NE(quiet.take(), "");
}

TEST(filter_command, cstat_and_its_messages)
{
    port_with_filters port;
    port.info.ts_state = 1;   // as a port takes its record: classified, not shaped
    traffic_class& web = *limit_set_find_class(*port.regular, u"web");
    traffic_class& mail = *limit_set_find_class(*port.regular, u"mail");
    // With these counters web has 5 - 2 = 3 packets and 4000 - 3000 = 1000 bytes waiting, while
    // mail has sent as much as it queued.
    web.packets_sent = 2;
    web.bytes_sent = 3000;
    web.packets_queued_total = 5;
    web.bytes_queued_total = 4000;
    mail.packets_sent = 2;
    mail.bytes_sent = 1000;
    mail.packets_queued_total = 2;
    mail.bytes_queued_total = 1000;
    // The message names the option without its dash.
    EXPECT_EQ(port.command("cstat -x"), "unrecognized option 'x'.\n");
    EXPECT_EQ(port.command("cstat web mail"), "you may specify only one class name2 or wildcard.\n");
    const std::string head = "shaping is inactive; txspeed = 0, max_queue_size = 0\n\n";
    // Shares are taken over the whole set, not just the classes the wildcard picks: web sent 2 of
    // 4 packets, 50%, and 3000 of 4000 bytes, 75%.
    EXPECT_EQ(port.command("cstat w*"), head +
                                            "class web -prio 5\n"
                                            "  sent                2 ( 50%) packets          3,000 ( 75%) bytes\n"
                                            "  in queue            3        packets          1,000        bytes\n\n"
                                            "queue overflow        0        packets              0        bytes\n\n");
    // The shaping line is checked above, so substr cuts it off. As with fstat, -clear takes effect
    // only after the display.
    EXPECT_EQ(port.command("cstat web -clear").substr(head.size()),
              "class web -prio 5\n"
              "  sent                2 ( 50%) packets          3,000 ( 75%) bytes\n"
              "  in queue            3        packets          1,000        bytes\n\n"
              "queue overflow        0        packets              0        bytes\n\n");
    // Clearing resets what was sent but not what is waiting: the queued totals must drop to the
    // backlog of 3 packets and 1,000 bytes, not to zero.
    EXPECT_EQ(port.command("cstat web").substr(head.size()),
              "class web -prio 5\n"
              "  sent                0 (  0%) packets              0 (  0%) bytes\n"
              "  in queue            3        packets          1,000        bytes\n\n"
              "queue overflow        0        packets              0        bytes\n\n");
    // The disconnect report: only classes with traffic, no overflow line.
    reply r;
    class_stats_print(*port.regular, u"", r.out(), false, true, false);
    // Web is still listed for its backlog. Mail was not cleared and now accounts for all that was
    // sent, hence 100%; its queue is empty, so the queue line is left out.
    EXPECT_EQ(r.take(), "class web -prio 5\n"
                        "  sent                0 (  0%) packets              0 (  0%) bytes\n"
                        "  in queue            3        packets          1,000        bytes\n\n"
                        "class mail -prio 3\n"
                        "  sent                2 (100%) packets          1,000 (100%) bytes\n\n");
}

TEST(filter_command, classes_table)
{
    port_with_filters port;
    // Web gets an automatic delay and mail copies it, giving the table one class of each kind for
    // its last column.
    port.command("class web -delay auto");
    port.command("class mail -delay copy web");
    traffic_class& web = *limit_set_find_class(*port.regular, u"web");
    web.packets_sent = 123456;
    web.bytes_sent = 2048;
    const std::string table = port.command("classes");
    // Searching backwards from position 0 can only match at the very start, so this checks that
    // the table begins with the header.
    EXPECT_EQ(table.rfind("class          tx#   txb  qtx#  qtxb  wgt  cwgt  awin  rx/s wquot  wlaw cons   delay ac\n\n", 0),
              0u)
        << table;
    EXPECT_EQ(table.find("\ndrop"), std::string::npos) << table;
    EXPECT_NE(table.find("\nweb "), std::string::npos) << table;
    // A copying class takes over the automatic delay of its source: mail shows both letters, web
    // only A followed by a blank.
    EXPECT_NE(table.find(" AC\n"), std::string::npos) << table;
    EXPECT_NE(table.find(" A \n"), std::string::npos) << table;
}

TEST(filter_command, help_and_passing_on)
{
    port_with_filters port;
    reply r;
    // Help is passed on even though text was written, so a caller can tell that the set did not
    // finish the command itself.
    EXPECT_EQ(limit_command(*port.regular, u"help", r.out()), passed_on);
    const std::string regular_help = r.take();
    EXPECT_NE(regular_help.find("prio      change class of connections, use \"prio -?\" for help\n"), std::string::npos);
    // The firewall statistics are offered in the help of the limit set only; the comparison below
    // shows that this line is the sole difference.
    EXPECT_EQ(regular_help.find("fwstat"), std::string::npos);
    EXPECT_EQ(limit_command(*port.limit, u"help", r.out()), passed_on);
    const std::string limit_help = r.take();
    EXPECT_EQ(limit_help, regular_help + "fwstat    show firewall filter statistics (-clear to clear after display)\n");
    // An empty line and an unknown word are handed on without any text, leaving the message to the
    // caller.
    EXPECT_EQ(limit_command(*port.regular, u"", r.out()), passed_on);
    EXPECT_EQ(limit_command(*port.regular, u"nothing", r.out()), passed_on);
    EXPECT_EQ(r.take(), "");
    // After the word limit there is nobody further to pass the command to, so the reply has to
    // name the mistake.
    EXPECT_EQ(port.command("limit nothing"), "unhandled subcommand.  use 'kez limit help' for a help screen.\n");
}

}  // namespace

namespace {

using namespace classify_test;

// What the set writes to the trace at port connect and disconnect.
struct traced {
    std::u16string text;
    // Works like the reply helper but listens on the global message list, so it must be taken off
    // again before its string dies.
    cl::wstring_trace sink{&text};
    traced() { cl::tracer_add(&cl::msg_tracer, &sink); }
    ~traced() { cl::tracer_remove(&cl::msg_tracer, &sink); }
    // Empties the text after reading, so each check sees only what was written since the one
    // before.
    std::string take()
    {
        std::string s = utf8(text);
        text.clear();
        return s;
    }
};

TEST(filter_command, connect_and_disconnect_reports)
{
    port_with_filters port;
    port.command("filter -A -tcp-dport 23 -c drop");
    port.command("filter -A -tcp-dport 80 -c web");
    // Declared after the setup commands to keep their messages out. Being built after the port, it
    // is also destroyed first, while the port still exists.
    traced trace;
    limit_set_flush_queues(*port.regular);
    EXPECT_EQ(trace.take(), "");   // no traffic: no class, no overflow line, no firewall statistics
    packet telnet(tcp4(1000, 23)), http(tcp4(1000, 80));
    // Counts a match on the drop filter. The counters of the drop class are set by hand below,
    // since classifying alone queues nothing.
    limit_set_classify(*port.regular, telnet.info());
    port.regular->drop.packets_queued_total = 1;
    port.regular->drop.bytes_queued_total = 40;
    traffic_class& web = *limit_set_find_class(*port.regular, u"web");
    // Equal sent and queued counts leave no backlog, so the report has no queue line for web.
    web.packets_sent = web.packets_queued_total = 1;
    web.bytes_sent = web.bytes_queued_total = 40;
    limit_set_flush_queues(*port.regular);
    // Mail and default saw no traffic and are absent. The dropped packet does not enter the
    // shares, so the one packet of web is 100% of what was sent. The firewall part follows because
    // the drop filter has a match.
    EXPECT_EQ(trace.take(), "class web -prio 5\n"
                            "  sent                1 (100%) packets             40 (100%) bytes\n\n"
                            "class drop\n"
                            "  dropped             1        packets             40        bytes\n\n"
                            "Firewall statistics               sent       rcvd     bytes sent     bytes rcvd\n"
                            "Total                                1          0             40              0\n\n"
                            "Filter statistics                 sent       rcvd\n"
                            "-tcp-dport 23 -c drop\n"
                            "                                     1          0\n\n");
    // The set is loaded again from its settings and then listed, classes first and filters after
    // them. Each command above saved its change, so the listing matches what was set up.
    limit_set_clear_class_queues(*port.regular);
    EXPECT_EQ(trace.take(), "class web -prio 5\nclass mail -prio 3\nclass default\nclass drop\n"
                            " 0 rt-  -tcp-dport 23 -c drop\n 1 rtc  -tcp-dport 80 -c web\n");
}

}  // namespace
