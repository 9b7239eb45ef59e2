// class_set_ini_test.cpp: class sets loaded from and saved to settings.ini:
// section formats, bad lines, the "-delay copy" links, filter lines, and a
// set that survives saving, a driver restart and loading unchanged.
#include "driver/classify/rules/class_set_ini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "common/trace/string_trace.h"
#include "driver/classify/rules/filter_line.h"
#include "driver/classify/rules/rule_connection.h"
#include "driver/classify/rules/tests/class_set_fixture.h"

namespace {

using namespace classify_test;

// Collects what goes to the error trace list while it lives.
struct error_trace {
    std::string text;
    // The sink holds the address of text, so text is declared first: it is built before the sink
    // and outlives it. The object must stay where it was built, since a copied sink would still
    // write into the first object's string.
    cl::string_trace sink{&text};
    // Classes and filters load while class_sets is being built, so an error_trace must be declared
    // before the port whose load errors it should catch.
    error_trace() { cl::tracer_add(&cl::error_tracer, &sink); }
    // The tracer list is global. Leaving the sink registered would let a later test write through
    // a pointer to a dead stack object.
    ~error_trace() { cl::tracer_remove(&cl::error_tracer, &sink); }
};

// Joins the texts in list order, one per line, so a single string comparison checks count, order
// and spelling together.
std::string filter_texts(const limit_set& set)
{
    std::string out;
    for (const traffic_filter& f : set.filters)
        out += utf8(f.text) + "\n";
    return out;
}

// Mixes good lines with ones that must not load. The key is matched whatever its case and with
// blanks around "=", as "Class = mid" shows, while a foreign key such as "other" and a bare new
// name such as only_a_name are passed over without a message.
TEST(class_set_ini, loads_classes_in_file_order_and_skips_bad_lines)
{
    error_trace errors;
    class_sets port("[classes]\n"
                    "class=low -prio -3\n"
                    "class=web -prio 5 -speed 100000,0\n"
                    "; a comment\n"
                    "Class = mid -prio 2 -vlan-id 300\n"
                    "class=bad -prio 1 -weight 0\n"
                    "class=only_a_name\n"
                    "class=gone -prio 1 -D\n"
                    "other=web -prio 9\n"
                    "class=default\n"
                    "class=drop\n"
                    "[limit_classes]\n"
                    "class=b -speed 200\n"
                    "class=a -speed 100\n");
    // Regular classes are listed by falling priority, not in file order: web 5, mid 2, gone 1,
    // then default, then low at -3, with drop last. The -D on the gone line neither keeps that
    // class out nor shows up in its listing.
    EXPECT_EQ(port.class_lines(*port.regular),
              "class web -prio 5 -speed 100000,0\nclass mid -prio 2 -vlan-id 300\nclass gone -prio 1\nclass default\n"
              "class low -prio -3\nclass drop\n");
    // The limit set keeps the order of its section, so b stays ahead of a, and the two built-in
    // classes follow although the section does not name them.
    EXPECT_EQ(port.class_lines(*port.limit), "limit class b -speed 200\nlimit class a -speed 100\nlimit class default\nlimit class drop\n");
    // Of the skipped lines only the weight of 0 is reported; comparing the whole string proves the
    // others silent.
    EXPECT_EQ(errors.text, "bad value '0' for -weight option.\n");
}

// Saved sections contain lines for default and drop, so loading them must neither add a second
// copy nor report an error.
TEST(class_set_ini, a_section_of_the_built_ins_only_loads_nothing_quietly)
{
    error_trace errors;
    class_sets port("[classes]\nclass=default\nclass=drop\n");
    EXPECT_EQ(port.class_lines(*port.regular), "class default\nclass drop\n");
    EXPECT_EQ(errors.text, "");
}

TEST(class_set_ini, an_unlimited_limit_class_and_its_filters_survive_a_reload)
{
    class_sets port;
    EXPECT_EQ(port.command("limit class open -speed 100"),
              "class 'open' created.\nlimit class settings saved.\nlimit class open -speed 100\n");
    // The listing shows an unlimited class without any speed, so the reply ends in the bare "limit
    // class open".
    EXPECT_EQ(port.command("limit class open -speed inf"),
              "class 'open' changed.\nlimit class settings saved.\nlimit class open\n");
    // add_filter puts the filter straight into the set without going through a command, so nothing
    // is saved until limit_set_save_filters is called.
    add_filter(*port.limit, "open", rules(std::make_unique<rule_eth>()), "-c open -eth");
    limit_set_save_filters(*port.limit, nullptr);
    // The file spells out "-speed inf" where the listing leaves it out. A line with only a new
    // name is skipped on loading, so without the option the class would be lost at the next start,
    // and its filter would name an undeclared class.
    EXPECT_EQ(port.file_after_write_back(),
              "[limit_classes]\nclass=open -speed inf\nclass=default\nclass=drop\n[limit_filters]\nfilter=-c open -eth\n");
    port.restart();
    EXPECT_EQ(port.class_lines(*port.limit), "limit class open\nlimit class default\nlimit class drop\n");
    EXPECT_EQ(filter_texts(*port.limit), "-c open -eth\n");
    // The -eth condition names no direction, so after the reload the filter has to be in the list
    // for sent packets as well as in the main list.
    EXPECT_EQ(port.limit->tx_filters.size(), 1u);
}

// Class a copies from b, which is declared further down, so links can only be settled once both
// classes are known. Two classes may point at each other. The source name is compared with its
// case, so "copy A" finds nothing and c is left without a source.
TEST(class_set_ini, delay_copy_links_are_exact_and_follow_changes)
{
    class_sets port("[classes]\n"
                    "class=a -prio 3 -delay copy b\n"
                    "class=b -prio 2 -delay copy a\n"
                    "class=c -prio 1 -delay copy A\n");
    traffic_class* a = limit_set_find_class(*port.regular, u"a");
    traffic_class* b = limit_set_find_class(*port.regular, u"b");
    // These pointers are used again after commands that add and change classes, so a class record
    // has to keep its address through such changes.
    traffic_class* c = limit_set_find_class(*port.regular, u"c");
    EXPECT_EQ(a->delay_source, b);
    EXPECT_EQ(b->delay_source, a);
    EXPECT_EQ(c->delay_source, nullptr);
    port.command("class d -prio 0 -delay 40");
    port.command("class c -delay copy d");
    EXPECT_EQ(c->delay_source, limit_set_find_class(*port.regular, u"d"));
    // The delay is stored as a thousand times the number in the command: 40 becomes 40000, and c
    // takes over the value as soon as the link is made.
    EXPECT_EQ(c->delay, 40000u);
    // Changing the source has to reach the classes that copy it: c goes to 70000 without a command
    // of its own.
    port.command("class d -delay 70");
    EXPECT_EQ(c->delay, 70000u);
}

// Three of the nine lines load and each of the other six yields one message, so one bad line does
// not stop those after it.
TEST(class_set_ini, filter_lines_load_in_file_order)
{
    error_trace errors;
    class_sets port("[classes]\nclass=web -prio 5\n"
                    "[filters]\n"
                    "filter=-c web -syn\n"
                    "filter=-c nowhere -rx\n"
                    "filter = -c web !-tx -print\n"
                    "filter=-c web\n"
                    "filter=-tx\n"
                    "filter=-c web -TX\n"
                    "filter=-c web tx\n"
                    "filter=-c \"Web\" -c web -rx\n"
                    "filter=-c DEFAULT -high\n");
    // The text is kept as the file spells it, which is why DEFAULT stays in capitals though it
    // finds the class default. Class names in filters ignore case, but condition names do not:
    // "-TX" is unknown.
    EXPECT_EQ(filter_texts(*port.regular), "-c web -syn\n-c web !-tx -print\n-c DEFAULT -high\n");
    // Messages come in the order of the lines. The last one shows that "Web" was found as web
    // first; it is the second -c that gets the line refused.
    EXPECT_EQ(errors.text, "class 'nowhere' not yet declared.\n"
                           "you must specify at least one condition.\n"
                           "you must specify a destination class name.\n"
                           "unknown filter condition '-TX'.\n"
                           "unrecognized statement 'tx' in line '-c web tx'.\n"
                           "class name already specified.\n");
    // The filters with -syn and -high name no direction and go into both lists; "!-tx" makes the
    // third one here.
    EXPECT_EQ(port.regular->rx_filters.size(), 3u);
    EXPECT_EQ(port.regular->tx_filters.size(), 2u);   // "!-tx" is for received packets only
    EXPECT_EQ(port.regular->filters[2].cls, &port.regular->default_class);
}

// Calls the parser directly to see which messages one line can collect. Missing parts are reported
// together at the end of the line, whereas an unknown condition ends the parse with its own
// message alone.
TEST(class_set_ini, an_empty_line_gets_both_messages)
{
    class_sets port;
    reply r;
    traffic_filter f;
    bool print = false;
    EXPECT_FALSE(filter_parse(*port.regular, u"   ", r.out(), f, print));
    EXPECT_EQ(r.take(), "you must specify a destination class name.\nyou must specify at least one condition.\n");
    EXPECT_FALSE(filter_parse(*port.regular, u"- -c web", r.out(), f, print));
    EXPECT_EQ(r.take(), "unknown filter condition '-'.\n");
    // A condition name stops at the underscore, so the message quotes "-tcp" and not the whole
    // word.
    EXPECT_FALSE(filter_parse(*port.regular, u"-tcp_dport 80 -c web", r.out(), f, print));
    EXPECT_EQ(r.take(), "unknown filter condition '-tcp'.\n");
    // The -print word sets the caller's flag and makes no rule object, so the filter ends up with
    // a single condition.
    EXPECT_TRUE(filter_parse(*port.regular, u"  -c default !! -tcp-length-lt-mss ! -print", r.out(), f, print));
    EXPECT_TRUE(print);
    // An ASSERT, because the next check indexes the first element.
    ASSERT_EQ(f.rule_objects().size(), 1u);
    EXPECT_EQ(f.rule_objects()[0]->neg, 1);
    // Leading blanks are dropped from the stored text; the spacing and the "!" marks inside the
    // line stay as typed.
    EXPECT_EQ(utf8(f.text), "-c default !! -tcp-length-lt-mss ! -print");
}

TEST(class_set_ini, a_set_survives_saving_a_restart_and_loading)
{
    class_sets port("", false);   // settings.ini in the machine root's files
    // The commands cover signed priorities, percent and unlimited speeds, a quoted name with a
    // blank, and a changed default class. Class bulk copies its delay from web, which an earlier
    // command has created.
    const char* commands[] = {
        "class web -prio 5 -speed 100000,3 -dscp 46 -weight 300",
        "class voip -prio 9 -vlan-prio 5 -vlan-id 4000 -delay 20",
        "class bulk -prio -2 -speed 20%,ninf -tos 8 -delay copy web",
        "class \"game traffic\" -prio 7 -delay auto",
        "class default -weight 50",
        "limit class up -speed 12000",
        "limit class free -speed inf",
        "limit class half -speed 50%",
    };
    for (const char* c : commands)
        port.command(c);
    add_filter(*port.regular, "web", rules(std::make_unique<rule_high>()), "-c web -high");
    add_filter(*port.regular, "game traffic", rules(std::make_unique<rule_rx>(), std::make_unique<rule_low>()),
               "-c \"game traffic\" -rx -low");
    add_filter(*port.limit, "free", rules(std::make_unique<rule_tx>()), "-c free -tx");
    limit_set_save_filters(*port.regular, nullptr);
    limit_set_save_filters(*port.limit, nullptr);
    // Snapshots are taken as text because the comparison after the restart must not depend on
    // pointers from before it.
    const std::string regular = port.class_lines(*port.regular), limit = port.class_lines(*port.limit);
    const std::string regular_filters = filter_texts(*port.regular), limit_filters = filter_texts(*port.limit);
    port.restart();
    // No write-back is requested in this test, so the settings must have reached the disk by the
    // time restart returns.
    std::ifstream file(port.root.path() / "c" / "ProgramData" / "Korvalune" / "settings.ini");
    // The extra parentheses around the first argument keep this from being parsed as the
    // declaration of a function.
    const std::string on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The class listing hides an unlimited speed, so only the file itself can show that "-speed
    // inf" was written.
    EXPECT_NE(on_disk.find("class=free -speed inf"), std::string::npos) << on_disk;
    EXPECT_EQ(port.class_lines(*port.regular), regular);
    EXPECT_EQ(port.class_lines(*port.limit), limit);
    EXPECT_EQ(filter_texts(*port.regular), regular_filters);
    EXPECT_EQ(filter_texts(*port.limit), limit_filters);
    // Both sides are looked up anew: the link must lead to the web class of the reloaded set.
    EXPECT_EQ(limit_set_find_class(*port.regular, u"bulk")->delay_source, limit_set_find_class(*port.regular, u"web"));
    EXPECT_EQ(port.regular->filters[1].cls, limit_set_find_class(*port.regular, u"game traffic"));
    // The snapshot is also held against a literal, since two equally wrong listings would pass the
    // comparison above. The order again follows priority, 9, 7 and 5, then default, then -2 and
    // drop.
    EXPECT_EQ(regular,
              "class voip -prio 9 -vlan-prio 5 -vlan-id 4000 -delay 20\nclass \"game traffic\" -prio 7 -delay auto\n"
              "class web -prio 5 -speed 100000,3 -dscp 46 -weight 300\nclass default -weight 50\n"
              "class bulk -prio -2 -speed 20%,ninf -tos 8 -delay copy web\nclass drop\n");
}

// Class names come back after a save and a restart whatever they hold: the
// class statement quotes and escapes them, and the file keeps non-ASCII.
TEST(class_set_ini, class_names_of_any_characters_survive_a_restart)
{
    class_sets port("", false);
    // Wide command lines, as the command interface hands them on.
    const auto command = [&port](const std::u16string& line) {
        reply r;
        // Calls the command entry directly with UTF-16 text, so the names go in without a
        // conversion from UTF-8.
        limit_command(*port.regular, line.c_str(), r.out());
        return r.take();
    };
    struct row {
        std::u16string command;
        std::u16string name;
    };
    // In the cr and tab rows the compiler has already made real control characters, so the command
    // holds a raw carriage return or tab. In the "back" row the backslashes reach the parser: "\s"
    // stays as it is and "\x41" becomes "A".
    const row rows[] = {
        {u"class \"x\"\"y\" -prio 1", u"x\"y"},
        {u"class \"-lead\" -prio 2", u"-lead"},
        {u"class \"cr\rin\" -prio 3", u"cr\rin"},
        {u"class \"tab\there\" -prio 4", u"tab\there"},
        {u"class caf\u00e9\u4e2d -prio 5", u"caf\u00e9\u4e2d"},
        {u"class \"back\\slash \\x41\" -prio 6", u"back\\slash A"},   // \x41 in quotes is "A"
        {u"class \"copy src\" -prio 7 -delay 30", u"copy src"},
        {u"class dst -prio 8 -delay copy \"copy src\"", u"dst"},
    };
    for (const row& r : rows) {
        command(r.command);
        EXPECT_NE(limit_set_find_class(*port.regular, r.name), nullptr) << utf8(r.command);
    }
    // Taken before the restart, so options and order are compared along with the names.
    const std::string before = port.class_lines(*port.regular);
    port.restart();
    for (const row& r : rows)
        EXPECT_NE(limit_set_find_class(*port.regular, r.name), nullptr) << utf8(r.command);
    EXPECT_EQ(port.class_lines(*port.regular), before);
    traffic_class* dst = limit_set_find_class(*port.regular, u"dst");
    ASSERT_NE(dst, nullptr);
    EXPECT_EQ(dst->delay_source, limit_set_find_class(*port.regular, u"copy src"));
    // The copied delay of 30 comes back as 30000, so the link was settled again on loading even
    // though the source name needs quotes.
    EXPECT_EQ(dst->delay, 30000u);
    // Binary mode keeps the "\r\n" line ends, which a text-mode read on Windows would turn into
    // "\n".
    std::ifstream file(port.root.path() / "c" / "ProgramData" / "Korvalune" / "settings.ini", std::ios::binary);
    const std::string on_disk((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // These are the UTF-8 bytes of the name, two for the accented letter and three for the Chinese
    // one. Such a name is written without quotes.
    EXPECT_NE(on_disk.find("class=caf\xc3\xa9\xe4\xb8\xad -prio 5\r\n"), std::string::npos) << on_disk;
    // A raw carriage return in the file could be taken for a line end, so the name is quoted and
    // the character written as the four characters \x0d.
    EXPECT_NE(on_disk.find("class=\"cr\\x0din\" -prio 3\r\n"), std::string::npos) << on_disk;
    EXPECT_NE(on_disk.find("class=\"tab\\x09here\" -prio 4\r\n"), std::string::npos) << on_disk;
    // A quote inside a name is saved doubled, the same form the command accepts.
    EXPECT_NE(on_disk.find("class=\"x\"\"y\" -prio 1\r\n"), std::string::npos) << on_disk;
}

TEST(class_set_ini, a_missing_filter_section_empties_the_filters_on_reload)
{
    class_sets port("[classes]\nclass=web -prio 5\n[filters]\nfilter=-c web -rx\n");
    // Shows that the filter was loaded at first, so the empty lists further down are the result of
    // the reload.
    EXPECT_EQ(port.regular->filters.size(), 1u);
    port.settings->delete_section(u"filters");
    limit_set_clear_filters(*port.regular);
    limit_set_load_filters(*port.regular, nullptr);
    EXPECT_TRUE(port.regular->filters.empty());
    // The lists by direction are checked beside the main one, as a filter left in either would
    // outlast its removal from the set.
    EXPECT_TRUE(port.regular->rx_filters.empty());
    EXPECT_TRUE(port.regular->tx_filters.empty());
}

TEST(class_set_ini, connect_reloads_the_set_from_its_sections)
{
    class_sets port("[classes]\nclass=web -prio 5\n");
    // Creates a class that the replaced section does not contain, so the reload has to drop it.
    port.command("class temp -prio 1");
    // Sets up a backlog: 6 packets queued in total and 4 sent leave 2 waiting.
    port.regular->default_class.packets_sent = 4;
    port.regular->default_class.packets_queued_total = 6;
    // Replaces the whole section, including whatever the command for temp saved there.
    port.settings->set_section(u"classes", {u"class=web -prio 5", u"class=later -prio 2"});
    limit_set_clear_class_queues(*port.regular);
    EXPECT_EQ(port.class_lines(*port.regular), "class web -prio 5\nclass later -prio 2\nclass default\nclass drop\n");
    // The default class keeps its record through the reload. Its counters restart from the
    // backlog, so the queued total becomes 6 - 4 = 2 while the sent count goes to 0, and their
    // difference still equals the packets waiting.
    EXPECT_EQ(port.regular->default_class.packets_queued_total, 2u);
    EXPECT_EQ(port.regular->default_class.packets_sent, 0u);
}

TEST(class_set_ini, hostile_lines_are_refused_whole)
{
    error_trace errors;
    const std::string long_name(100000, 'n');
    // The number in the first two lines is too large even for 64 bits. The long name comes with a
    // valid -prio before its bad speed, so a parser that stored options as it went would leave a
    // half-made class behind.
    class_sets port("[classes]\nclass=" + long_name + " -prio 3 -speed 99999999999999999999\n"
                    "class=x -prio 99999999999999999999\n"
                    "class=\"unterminated -prio 2\n"
                    "class=y -prio 1 -vlan-id 4095x\n"
                    "[filters]\nfilter=-c default " + std::string(5000, '!') + "-rx\n");
    // An open quote takes the rest of the line into the name: a bare name.
    EXPECT_EQ(port.class_lines(*port.regular), "class default\nclass drop\n");
    EXPECT_EQ(limit_set_find_class(*port.regular, wide(long_name)), nullptr);
    EXPECT_EQ(limit_set_find_class(*port.regular, u"x"), nullptr);
    EXPECT_EQ(limit_set_find_class(*port.regular, u"y"), nullptr);
    EXPECT_NE(errors.text.find("bad value '99999999999999999999' for -speed option.\n"), std::string::npos);
    EXPECT_NE(errors.text.find("bad value '99999999999999999999' for -prio option.\n"), std::string::npos);
    // This message belongs to the y line: the number ends at 4095 and the leftover "x" is taken
    // for a second class name.
    EXPECT_NE(errors.text.find("class name2 already provided.\n"), std::string::npos);
    ASSERT_EQ(port.regular->filters.size(), 1u);   // 5000 "!" toggle the negation an even number of times
    EXPECT_EQ(port.regular->filters[0].rule_objects()[0]->neg, 0);
}

}  // namespace
