// class_command_test.cpp: the class command as users type it and the class
// lines it answers with: creating, changing, ordering, the built-in class
// guards, every value message, the limit set's form and deleting a class.
#include "driver/classify/rules/class_command.h"

#include <gtest/gtest.h>

#include <string>

#include "driver/classify/rules/rule_header.h"
#include "driver/classify/rules/tests/class_set_fixture.h"

namespace {

using namespace classify_test;

// Drives the class and limit commands with typed lines and compares the replies, the printed class
// lines and the settings text held in memory. Each test builds its own class_sets, whose command()
// tries the regular set first and the limit set only for a passed-on line that begins with
// "limit". Within a test, later lines see the classes that earlier ones left.
TEST(class_command, creates_saves_and_prints_a_class)
{
    class_sets port;
    // No fallback priority is typed, so 0 is printed for this class at priority 5; a class at -2
    // gets ninf instead, as marks_and_options_print_back shows.
    EXPECT_EQ(port.command("class web -prio 5 -speed 100000"),
              "class 'web' created.\nregular class settings saved.\nclass web -prio 5 -speed 100000,0\n");
    // The write-back is delayed, so the helper moves the fake clock past write_delay before it
    // reads the store. The built-in classes are written as well, without options.
    EXPECT_EQ(port.file_after_write_back(),
              "[classes]\nclass=web -prio 5 -speed 100000,0\nclass=default\nclass=drop\n");
    EXPECT_EQ(port.command("class drop -weight 5"), "you cannot change the build-in class 'drop'.\n");
    // The look-up ignores case: the message echoes the name as typed, while the class keeps its
    // first spelling. 10k is 10 * 1000, and the priority stays 5 because the line does not mention
    // it.
    EXPECT_EQ(port.command("class WEB -speed 10k"),
              "class 'WEB' changed.\nregular class settings saved.\nclass web -prio 5 -speed 10000,0\n");
}

TEST(class_command, messages_change_nothing)
{
    class_sets port;
    port.command("class web -prio 5 -tos 16");
    // Taken once web exists with -prio 5 and -tos 16, so a line that applied some of its options
    // before failing would show as a difference.
    const std::string before = port.class_lines(*port.regular);
    struct row {
        std::string line, reply;
    };
    // Several rows sit one step past a limit: DSCP has six bits, so 64 is refused, and a VLAN id
    // has twelve, so 4096 is. Where a number is expected and a letter comes first, the message
    // quotes an empty value. The drop row expects no reply at all.
    const row rows[] = {
        {"class web -prio 0x80000000", "bad value '0x80000000' for -prio option.\n"},
        {"class web -prio x", "bad value '' for -prio option.\n"},
        {"class web -dscp 64", "bad value '64' for -dscp option.\n"},
        {"class web -tos 256", "bad value '256' for -tos option.\n"},
        {"class web -vlan-prio 8", "bad value '8' for -vlan-prio option.\n"},
        {"class web -vlan-id 4096", "bad value '4096' for -vlan-id option.\n"},
        {"class web -weight 0", "bad value '0' for -weight option.\n"},
        {"class web -weight 100001", "bad value '100001' for -weight option.\n"},
        {"class web -delay 10001", "bad value '10001' for -delay option.\n"},
        {"class web -delay copy", "bad class name2 '' for -delay copy option.\n"},
        {"class web -speed 0", "bad value '0' for -speed option.\n"},
        {"class web -speed 3G", "bad value '3G' for -speed option.\n"},
        {"class web -speed 120%", "bad percentage value '120%' for -speed option.\n"},
        {"class web -speed 100,x", "bad value '' for fallback prio.\n"},
        {"class web -speed 100,2147483647", "bad value '2147483647' for fallback prio.\n"},
        {"class web -fast", "unrecognized option '-fast'.\n"},
        {"class web other -prio 1", "class name2 already provided.\n"},
        {"class -prio 1", "you need to specify a class name2.\n"},
        {"class web -tos 1 -dscp 2", "you can not use TOS and DSCP at the same time.\n"},
        {"class new -speed 100", "you need to specify a -prio value.\n"},
        {"class default -prio 3", "you cannot change this setting for the build-in class 'default'.\n"},
        {"class Default -speed 3", "you cannot change this setting for the build-in class 'Default'.\n"},
        {"class drop -clear -prio 1", ""},
        {"class default -D", "you cannot remove the build-in class 'default'.\n"},
        {"class nothing -D", "class 'nothing' not found.\n"},
    };
    for (const row& r : rows) {
        EXPECT_EQ(port.command(r.line), r.reply) << r.line;
        EXPECT_EQ(port.class_lines(*port.regular), before) << r.line;
    }
}

TEST(class_command, regular_classes_are_ordered_by_priority)
{
    class_sets port;
    port.command("class a -prio 5");
    port.command("class b -prio -1");
    port.command("class c -prio 5");
    port.command("class d -prio 5 -speed 1000,-3");   // over its rate it falls below a and c
    // The order follows -prio, highest first: a, c and d at 5 in the order they were made, then
    // default, then b at -1, with drop at the end. The fallback of -3 does not count here, or d
    // would come after b.
    EXPECT_EQ(port.class_lines(*port.regular),
              "class a -prio 5\nclass c -prio 5\nclass d -prio 5 -speed 1000,-3\nclass default\nclass b -prio -1\nclass drop\n");
    port.command("class a -prio -2");
    EXPECT_EQ(port.class_lines(*port.regular),
              "class c -prio 5\nclass d -prio 5 -speed 1000,-3\nclass default\nclass b -prio -1\nclass a -prio -2\nclass drop\n");
}

TEST(class_command, marks_and_options_print_back)
{
    class_sets port;
    struct row {
        std::string line, printed;
    };
    // The rows build on one another, so their order matters. An option stays until a later row
    // replaces or removes it: -dscp 46 displaces -tos 16, -tos none clears the mark, and -weight 7
    // is still printed five rows after it was set.
    const row rows[] = {
        {"class w -prio 1 -tos 16", "class w -prio 1 -tos 16\n"},
        {"class w -dscp 46", "class w -prio 1 -dscp 46\n"},
        {"class w -tos 8", "class w -prio 1 -tos 8\n"},
        {"class w -tos none", "class w -prio 1\n"},
        {"class w -vlan-prio 3 -vlan-id 4000", "class w -prio 1 -vlan-prio 3 -vlan-id 4000\n"},
        {"class w -vlan-prio none -vlan-id none -weight 7", "class w -prio 1 -weight 7\n"},
        {"class w -delay 250", "class w -prio 1 -weight 7 -delay 250\n"},
        {"class w -delay auto", "class w -prio 1 -weight 7 -delay auto\n"},
        {"class w -delay copy default", "class w -prio 1 -weight 7 -delay copy default\n"},
        {"class w -speed 50%", "class w -prio 1 -speed 50%,0 -weight 7 -delay copy default\n"},
        {"class w -prio -2 -speed 50%", "class w -prio -2 -speed 50%,ninf -weight 7 -delay copy default\n"},
        {"class w -speed inf", "class w -prio -2 -weight 7 -delay copy default\n"},
        {"class \"my class\" -prio 2 -speed 1M,ninf", "class \"my class\" -prio 2 -speed 1000000,ninf\n"},
        {"class default -weight 5", "class default -weight 5\n"},
    };
    for (const row& r : rows) {
        const std::string reply = port.command(r.line);
        // A reply shorter than the expected ending would make the unsigned subtraction below wrap
        // and substr throw, so the test stops here instead.
        ASSERT_GE(reply.size(), r.printed.size()) << r.line << ": " << reply;
        EXPECT_EQ(reply.substr(reply.size() - r.printed.size()), r.printed) << r.line;
    }
}

TEST(class_command, shows_classes_by_pattern)
{
    class_sets port;
    port.command("class web -prio 5");
    port.command("class wow -prio 4");
    EXPECT_EQ(port.command("class"), "class web -prio 5\nclass wow -prio 4\nclass default\nclass drop\n");
    EXPECT_EQ(port.command("class w*"), "class web -prio 5\nclass wow -prio 4\n");
    EXPECT_EQ(port.command("class WEB"), "class web -prio 5\n");
    EXPECT_EQ(port.command("class drop -clear"), "class drop\n");
}

TEST(class_command, the_limit_set_keeps_creation_order_and_prints_the_speed_only)
{
    class_sets port;
    EXPECT_EQ(port.command("limit class up -speed 100"),
              "class 'up' created.\nlimit class settings saved.\nlimit class up -speed 100\n");
    port.command("limit class down -speed 50% -prio 9");
    port.command("limit class open -dscp 3");
    // The classes stay in the order up, down, open: the -prio 9 of down neither moves it to the
    // front nor is printed, and the -dscp 3 of open is not printed either.
    EXPECT_EQ(port.class_lines(*port.limit),
              "limit class up -speed 100\nlimit class down -speed 50%\nlimit class open\nlimit class default\nlimit class drop\n");
    EXPECT_EQ(port.command("limit"), "use 'kez limit help' for a list of available subcommands.\n");
    EXPECT_EQ(port.command("limit nonsense"), "unhandled subcommand.  use 'kez limit help' for a help screen.\n");
    EXPECT_EQ(port.command("nonsense"), "");
}

TEST(class_command, deleting_a_class_removes_its_filters)
{
    class_sets port;
    port.command("class web -prio 5");
    port.command("class bulk -prio 1");
    traffic_class* web = limit_set_find_class(*port.regular, u"web");
    add_filter(*port.regular, "web", rules(std::make_unique<rule_dport>(80, 80)), "-c web -dport 80");
    // This filter assigns to bulk but its rule names web, so it is one of the three deleted; left
    // in place it would refer to a class that is gone.
    add_filter(*port.regular, "bulk", rules(std::make_unique<rule_class>(web, &port.regular->default_class)), "-c bulk -class web");
    add_filter(*port.regular, "web", rules(std::make_unique<rule_dport>(443, 443)), "-c web -dport 443");
    add_filter(*port.regular, "bulk", rules(std::make_unique<rule_dport>(21, 21)), "-c bulk -dport 21");
    tcp_con& con = add_tcp_con(port.analysis, {}, 1000, {}, 80);
    con.cls = web;
    packet queued(tcp4(1000, 80, 0x18, 60));
    web->enqueue(&queued.info());
    queued.give_away();
    EXPECT_EQ(port.command("class Web -D"),
              "3 filters deleted that pointed to class 'Web'\nregular filter settings saved.\n"
              "class 'Web' deleted, 1 packet thrown away.\nregular class settings saved.\n");
    // The connection was given web above, so deleting the class has to reset this pointer or it
    // would dangle.
    EXPECT_EQ(con.cls, nullptr);
    ASSERT_EQ(port.regular->filters.size(), 1u);
    EXPECT_EQ(port.regular->tx_filters.size(), 1u);
    EXPECT_EQ(utf8(port.regular->filters[0].text), "-c bulk -dport 21");
    port.command("class one -prio 2");
    add_filter(*port.regular, "one", rules(std::make_unique<rule_dport>(1, 1)), "-c one -dport 1");
    // Covers the other word forms: "1 filter" in the singular and "0 packets" in the plural.
    EXPECT_EQ(port.command("class one -D"),
              "1 filter deleted that pointed to class 'one'\nregular filter settings saved.\n"
              "class 'one' deleted, 0 packets thrown away.\nregular class settings saved.\n");
}

TEST(class_command, help_is_passed_on)
{
    class_sets port;
    reply r;
    // Called directly because command() consumes passed_on itself and returns just the text; the
    // help must be written even though the line is passed on.
    EXPECT_EQ(limit_command(*port.regular, u"help", r.out()), passed_on);
    EXPECT_NE(r.take().find("   -delay copy <c>   set the class to that of class <c>.\n"), std::string::npos);
}

}  // namespace
