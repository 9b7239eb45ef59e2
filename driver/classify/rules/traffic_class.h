// traffic_class.h: the traffic class record of a class set, its derived
// flags and effective fallback, its option text, its queue of packets and
// the class name patterns.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/classify/rules/analysis_access.h"

// The list link of a packet's record that its class queue uses.
inline constexpr uint32_t class_queue_link = 0;

inline constexpr int32_t speed_unlimited = 0x7fffffff;
inline constexpr int32_t fallback_not_given = 0x7fffffff;
inline constexpr int32_t prio_ninf = int32_t(0x80000000u);

class traffic_class {
public:
    int32_t credit = 0x3fffffff;            // µs, kept by the scheduler
    ts_info* queue_head = nullptr;          // FIFO through the packets' records
    ts_info* queue_tail = nullptr;
    uint64_t bytes_queued_total = 0;        // "drop": bytes of dropped sent packets
    uint64_t bytes_sent = 0;                // "drop": bytes of dropped received packets
    uint64_t delay = 0;                     // µs a packet waits at least; 0 none
    uint32_t packets_queued_total = 0;
    uint32_t packets_sent = 0;
    uint32_t bytes_in_queue = 0;            // line bytes now in the queue (the scheduler's)
    uint32_t packets_in_queue = 0;          // kept by enqueue and dequeue
    uint32_t slot_bytes = 0;                // line bytes the scheduler released in the current slot
    int32_t speed = speed_unlimited;        // bytes/s
    int32_t speed_percent = -1;             // -1 absolute; 1..100 share of the send rate
    int32_t prio = 0;
    int32_t fallback_prio = fallback_not_given;
    int32_t current_prio = 0;
    int32_t dscp = -1, tos = -1, vlan_prio = -1, vlan_id = -1;   // -1: leave
    int32_t weight = 100;
    bool prio_positive = false;
    bool prio_negative = false;
    bool delay_auto = false;
    bool is_drop = false;
    bool is_builtin = false;
    std::u16string name;
    std::u16string delay_copy_name;
    traffic_class* delay_source = nullptr;
    // Figures of the receive-window limiter.
    uint32_t awin = 0x3fffc000;
    uint32_t cons = 0;
    uint32_t cwgt = 1000000;
    uint32_t rx_rate = 0;
    uint64_t wlaw_sum = 0;
    uint32_t wl_work = 0;
    uint32_t wlaw_count = 0;
    uint32_t wquot = 100;
    uint32_t wl_work2 = 0;

    // Appends a packet to the queue (the scheduler's side of it).
    void enqueue(ts_info* packet);
    // Takes the packet at the head (null when the queue is empty).
    ts_info* dequeue();
};

// prio_positive and prio_negative from prio and fallback_prio.
void traffic_class_update_flags(traffic_class& cls);
// The fallback where it is compared or printed: 0 for a class of positive
// priority without one, "ninf" otherwise.
int32_t effective_fallback(const traffic_class& cls);
// The class's option text for its set's form (the limit form holds the
// speed only).
std::u16string traffic_class_options_text(const traffic_class& cls, bool limit_form);

// A class name as the class statement writes it, so that it reads back as
// the same name whatever it holds: a name with a blank, tab, quote,
// backslash or control character, or a leading '-', goes in double quotes;
// inside them a quote is doubled and a backslash or control character is
// written as "\x" and two hex digits.
std::u16string class_name_text(const std::u16string& name);
// Reads a class name at the cursor (up to a blank or tab outside quotes)
// and moves past one delimiter: quoted parts lose their quotes, "" inside
// them is one quote and \xHH one character. False when nothing was there.
bool class_name_read(const char16_t*& cursor, std::u16string& name);
// Releases every queued packet (unlinked, its block released); counts them
// into count when given and into the driver's purge counter; returns their
// bytes. The queue's byte count becomes 0; the purged packets leave the
// class's entered counters, so that none of them shows as still in queue.
uint32_t class_queue_drop_all(traffic_class& cls, uint32_t* count);
// Counters at port connect and for "-clear" of a built-in class.
void traffic_class_reset_counters(traffic_class& cls);
// Class name patterns: empty or "*" all, "abc*" a prefix, else the name;
// ASCII letters without regard to case.
bool class_name_matches(std::u16string_view pattern, std::u16string_view name);
