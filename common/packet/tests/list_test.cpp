// list_test.cpp: intrusive lists and their link checks.
#include "common/packet/list.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

// The node lies inside the element, so linking allocates nothing and the list holds pointers to
// nodes, not to elements.
struct element {
    int value;
    cl::list_node node;
};

struct check_failure : std::runtime_error {
    unsigned reason;
    check_failure(const char* text, unsigned r) : std::runtime_error(text), reason(r) {}
};

// Turns the checks on and makes a failure throw, so that a test sees it.
struct checks_on {
    // The handler found at the start, put back by the destructor. Both settings are global, and a
    // test that ends early must not leave them to the next one.
    cl::list_assert_handler previous;
    checks_on()
    {
        cl::list_checks = true;
        // The exception leaves through list_unlink itself, so the unlink stops at the failed check
        // and the test can read its text and reason.
        previous = cl::set_list_assert_handler([](const char* text, unsigned reason) {
            throw check_failure(text, reason);
        });
    }
    ~checks_on()
    {
        cl::list_checks = false;
        cl::set_list_assert_handler(previous);
    }
};

TEST(list, links_unlinks_and_clears)
{
    cl::list_head l;
    element a{1, {}}, b{2, {}}, c{3, {}};
    EXPECT_TRUE(l.empty());
    cl::list_push_back(l, &a.node);
    cl::list_push_back(l, &b.node);
    cl::list_push_front(l, &c.node);
    EXPECT_EQ(l.front(), &c.node);
    EXPECT_TRUE(cl::list_node_is_linked(&b.node));
    // The order is c, a, b at this point; unlinking a returns the node after it, b.
    EXPECT_EQ(cl::list_unlink(&a.node), &b.node);
    EXPECT_FALSE(cl::list_node_is_linked(&a.node));
    cl::list_clear(l);
    EXPECT_TRUE(l.empty());
    EXPECT_FALSE(cl::list_node_is_linked(&b.node));
    EXPECT_FALSE(cl::list_node_is_linked(&c.node));
    cl::list_clear(l);   // an empty list stays as it is
    EXPECT_TRUE(l.empty());
}

TEST(list, unlinking_an_unlinked_node_without_checks_changes_nothing)
{
    element a{1, {}};
    // With the checks off, an unlinked node is no error: the null result tells that there was no
    // next node.
    EXPECT_EQ(cl::list_unlink(&a.node), nullptr);
}

TEST(list, checks_name_the_broken_link)
{
    checks_on on;
    struct row { const char* what; void (*breaks)(element& prev, element& a, element& next); const char* text; };
    // Each function spoils one link of the middle node, which has a neighbor on both sides. The
    // first row clears both pointers and still expects the head text, so that check has to come
    // before the one for the tail.
    const row rows[] = {
        {"not linked", [](element&, element& a, element&) { a.node.next = a.node.prev = nullptr; },
         "Assertion failed: !is_head()"},
        {"no next", [](element&, element& a, element&) { a.node.next = nullptr; }, "Assertion failed: !is_tail()"},
        {"prev does not point back", [](element& p, element&, element&) { p.node.next = &p.node; },
         "Assertion failed: prev->next == this"},
        {"next does not point back", [](element&, element&, element& n) { n.node.prev = &n.node; },
         "Assertion failed: next->prev == this"},
    };
    // A failed unlink leaves its list broken, so every row builds a new one.
    for (const row& r : rows) {
        cl::list_head l;
        element b{1, {}}, a{2, {}}, c{3, {}};
        cl::list_push_back(l, &b.node);
        cl::list_push_back(l, &a.node);
        cl::list_push_back(l, &c.node);
        r.breaks(b, a, c);
        try {
            cl::list_unlink(&a.node);
            // Reached only if the unlink didn't throw.
            ADD_FAILURE() << r.what << ": no failure";
        } catch (const check_failure& f) {
            EXPECT_STREQ(f.what(), r.text) << r.what;
            EXPECT_EQ(f.reason, 8u) << r.what;
        }
    }
}

TEST(list, checks_pass_a_sound_list)
{
    checks_on on;
    cl::list_head l;
    element a{1, {}}, b{2, {}};
    cl::list_push_back(l, &a.node);
    cl::list_push_back(l, &b.node);
    // Clearing runs with the checks on, so sound links must not set them off.
    EXPECT_NO_THROW(cl::list_clear(l));
    EXPECT_TRUE(l.empty());
}

}  // namespace
