// list.h: intrusive doubly linked lists that chain packets, connections and
// queue entries without allocation, with link checks that can be switched on.
#pragma once

namespace cl {

// A node lives inside its element. The first word is the element's own; the
// list operations leave it alone.
struct list_node {
    void* first = nullptr;
    list_node* next = nullptr;
    list_node* prev = nullptr;
};

// A list is closed by two sentinels: the head has no prev, the tail no next.
struct list_head {
    list_node head;
    list_node tail;
    list_head() { init(); }
    list_head(const list_head&) = delete;
    list_head& operator=(const list_head&) = delete;
    void init()
    {
        head.next = &tail;
        head.prev = nullptr;
        tail.prev = &head;
        tail.next = nullptr;
    }
    bool empty() const { return head.next == &tail; }
    list_node* front() const { return empty() ? nullptr : head.next; }
};

inline bool list_node_is_linked(const list_node* n) { return n->next && n->prev; }

// Links n in front of before (which may be the tail sentinel).
void list_insert_before(list_node* before, list_node* n);
inline void list_push_back(list_head& l, list_node* n) { list_insert_before(&l.tail, n); }
inline void list_push_front(list_head& l, list_node* n) { list_insert_before(l.head.next, n); }

// Unlinks n and returns the node that followed it. With the checks off, a
// node that is not linked is left alone and the result is null.
list_node* list_unlink(list_node* n);
// Unlinks every element between the sentinels.
void list_clear(list_head& l);

// The link checks: off until the driver's settings turn them on. A failed
// check calls the handler with the failed condition ("Assertion failed: ...")
// and the reason 8; the handler does not return. The default one stops the
// system (the driver installs its assertion handler at start).
// The one switch of the checks: in the driver it is the runtime's list-checks
// flag (rt::list_checks names this byte), which the crash_bugcheck value and
// the assertion variable set. Read without a lock.
extern bool list_checks;
using list_assert_handler = void (*)(const char* text, unsigned reason);
list_assert_handler set_list_assert_handler(list_assert_handler h);

}  // namespace cl
