// list.cpp: linking and unlinking of intrusive list nodes with the optional
// link checks.
#include "common/packet/list.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "common/sync/build.h"
#if KORVALUNE_KERNEL
#include "platform/nt/debug.h"
#endif

namespace cl {

bool list_checks = false;

namespace {

constexpr unsigned list_reason = 8;

[[noreturn]] void default_list_assert(const char* text, unsigned reason)
{
#if KORVALUNE_KERNEL
    nt::dbg_print(80, 0, text);
    nt::dbg_print(80, 0, "\n");
    nt::bug_check(0xd7d7d7d7, reason, 0, 0, 0);
#else
    std::fprintf(stderr, "%s\n", text);
    std::abort();
#endif
}

std::atomic<list_assert_handler> assert_handler{nullptr};

[[noreturn]] void list_fail(const char* text)
{
    list_assert_handler h = assert_handler.load();
    if (h) h(text, list_reason);
    default_list_assert(text, list_reason);   // a handler that returned
}

// The null tests come before the neighbours are read. A sentinel lacks one link and fails the
// first or second test.
void check_node(const list_node* n)
{
    if (!n->prev) list_fail("Assertion failed: !is_head()");
    if (!n->next) list_fail("Assertion failed: !is_tail()");
    if (!list_node_is_linked(n)) list_fail("Assertion failed: is_used()");
    if (n->prev->next != n) list_fail("Assertion failed: prev->next == this");
    if (n->next->prev != n) list_fail("Assertion failed: next->prev == this");
}

}  // namespace

list_assert_handler set_list_assert_handler(list_assert_handler h)
{
    // The handler that was installed before is returned, so a caller can put it back.
    return assert_handler.exchange(h);
}

void list_insert_before(list_node* before, list_node* n)
{
    // n takes over before->prev while it still names the old predecessor, so before must not be
    // the head sentinel, whose prev is null.
    n->prev = before->prev;
    n->next = before;
    before->prev->next = n;
    before->prev = n;
}

list_node* list_unlink(list_node* n)
{
    if (__atomic_load_n(&list_checks, __ATOMIC_RELAXED))
        check_node(n);
    else if (!list_node_is_linked(n))
        return nullptr;
    list_node* next = n->next;
    n->prev->next = next;
    next->prev = n->prev;
    // Null links are what marks a node as unlinked; a second call then returns null or, with the
    // checks on, fails.
    n->next = n->prev = nullptr;
    return next;
}

void list_clear(list_head& l)
{
    list_node* n = l.head.next;
    while (n && n != &l.tail) n = list_unlink(n);
    // In a list as init() left it, the head has no prev and the tail no next, so neither counts as
    // linked and both stay in place.
    if (list_node_is_linked(&l.head)) list_unlink(&l.head);
    if (list_node_is_linked(&l.tail)) list_unlink(&l.tail);
}

}  // namespace cl
