// traffic_class.cpp: the class record's flags, option text, queue and name
// patterns.
#include "driver/classify/rules/traffic_class.h"

#include "common/format/format.h"
#include "common/strutil/compare.h"
#include "driver/common/packet_entry_info.h"

// Links the packet in at the tail through its own record, so nothing is allocated. The packet must
// not be in another queue through the same link, as its old links are overwritten. Only the packet
// count changes; the byte counts are left to the caller.
void traffic_class::enqueue(ts_info* packet)
{
    ts_info_link& node = packet->links[class_queue_link];
    node.next = nullptr;
    // Null when the queue was empty, which marks the packet as the head.
    node.prev = queue_tail;
    if (queue_tail)
        queue_tail->links[class_queue_link].next = packet;
    else
        queue_head = packet;
    queue_tail = packet;
    ++packets_in_queue;
}

ts_info* traffic_class::dequeue()
{
    ts_info* p = queue_head;
    if (!p)
        return nullptr;
    ts_info_link& node = p->links[class_queue_link];
    // Has to be read before the node is cleared below, or the rest of the queue would be lost.
    queue_head = static_cast<ts_info*>(node.next);
    // When the last packet leaves, the tail has to become null as well; otherwise the next enqueue
    // would link its packet behind one that is no longer queued.
    if (queue_head)
        queue_head->links[class_queue_link].prev = nullptr;
    else
        queue_tail = nullptr;
    // Clears both links, so the packet that leaves holds no pointers into the queue.
    node = ts_info_link{};
    --packets_in_queue;
    return p;
}

// The flags are stored, so this has to run again after either priority changes. Priority 0 counts
// as negative only with a negative fallback; fallback_not_given is a large positive number and
// therefore leaves both flags false.
void traffic_class_update_flags(traffic_class& cls)
{
    cls.prio_positive = cls.prio > 0;
    cls.prio_negative = cls.prio < 0 || (cls.prio == 0 && cls.fallback_prio < 0);
}

int32_t effective_fallback(const traffic_class& cls)
{
    // The marker for "not given" must not reach a comparison or the option text, where it would
    // pass for a very high priority.
    if (cls.fallback_prio != fallback_not_given)
        return cls.fallback_prio;
    return cls.prio > 0 ? 0 : prio_ninf;
}

namespace {
// A share of the send rate takes precedence over the absolute figure: 50 percent gives " -speed
// 50%".
void append_speed(std::u16string& out, const traffic_class& cls)
{
    if (cls.speed_percent != -1)
        cl::format_append(out, u" -speed %?%%", cls.speed_percent);
    else
        cl::format_append(out, u" -speed %?", cls.speed);
}
}  // namespace

std::u16string class_name_text(const std::u16string& name)
{
    // A leading '-' would make the name look like an option.
    bool quote = !name.empty() && name[0] == u'-';
    for (const char16_t c : name)
        quote = quote || c == u' ' || c == u'"' || c == u'\\' || c < 0x20 || c == 0x7F;
    if (!quote)
        return name;
    static constexpr char16_t hex[] = u"0123456789abcdef";
    std::u16string out = u"\"";
    for (const char16_t c : name) {
        // For example, the name a"b c becomes "a""b c".
        if (c == u'"') {
            // The backslash itself is escaped, so that a name holding the four characters \x41 is
            // not read back as A. It becomes \x5c, and a tab \x09.
            out += u"\"\"";
        } else if (c == u'\\' || c < 0x20 || c == 0x7F) {
            out += u"\\x";
            // Only codes up to 0x7F get here, so the upper digit is at most 7 and the index stays
            // inside the table.
            out += hex[c >> 4];
            out += hex[c & 0xF];
        } else {
            out += c;
        }
    }
    return out + u"\"";
}

// Quotes may open and close anywhere in the name, so a"b c"d reads as ab cd.
bool class_name_read(const char16_t*& cursor, std::u16string& name)
{
    const auto hex_value = [](char16_t c) {
        return c >= u'0' && c <= u'9' ? c - u'0' : c >= u'a' && c <= u'f' ? c - u'a' + 10
                                                : c >= u'A' && c <= u'F' ? c - u'A' + 10
                                                                         : -1;
    };
    name.clear();
    const char16_t* p = cursor;
    bool quoted = false;
    for (; *p; ++p) {
        const char16_t c = *p;
        if (!quoted && (c == u' ' || c == u'\t'))
            break;
        if (c == u'"') {
            if (quoted && p[1] == u'"') {
                name += u'"';
                ++p;
            } else {
                quoted = !quoted;
            }
            continue;
        }
        // The tests run left to right and stop at the first failure, so the terminator is never
        // passed. An incomplete escape such as \x4g is kept as written.
        if (quoted && c == u'\\' && p[1] == u'x' && hex_value(p[2]) >= 0 && hex_value(p[3]) >= 0) {
            name += char16_t(hex_value(p[2]) * 16 + hex_value(p[3]));
            // Three here and one from the loop step past the four characters of the escape.
            p += 3;
            continue;
        }
        name += c;
    }
    // Tests for consumed characters and not for an empty name, so a pair of quotes counts as a
    // name that was read.
    const bool read = p != cursor;
    // Skips one delimiter but never the terminator. With a blank right at the cursor the result is
    // false, yet the cursor still moves past that blank.
    cursor = *p ? p + 1 : p;
    return read;
}

std::u16string traffic_class_options_text(const traffic_class& cls, bool limit_form)
{
    std::u16string out = class_name_text(cls.name);
    if (limit_form) {
        if (cls.speed != speed_unlimited)
            append_speed(out, cls);
        return out;
    }
    if (!cls.is_builtin)
        cl::format_append(out, u" -prio %?", cls.prio);
    // The fallback is written as part of the speed, so it appears only for a limited class:
    // priority 1 and speed 1000 without a fallback give " -speed 1000,0", and priority 0 gives
    // ",ninf".
    if (cls.speed != speed_unlimited) {
        append_speed(out, cls);
        const int32_t fb = effective_fallback(cls);
        if (fb == prio_ninf)
            out += u",ninf";
        else
            cl::format_append(out, u",%?", fb);
    }
    // DSCP and TOS share one header byte, so only one is written, and DSCP wins.
    if (cls.dscp != -1)
        cl::format_append(out, u" -dscp %?", cls.dscp);
    else if (cls.tos != -1)
        cl::format_append(out, u" -tos %?", cls.tos);
    if (cls.vlan_prio != -1)
        cl::format_append(out, u" -vlan-prio %?", cls.vlan_prio);
    if (cls.vlan_id != -1)
        cl::format_append(out, u" -vlan-id %?", cls.vlan_id);
    if (!cls.is_drop && cls.weight != 100)
        cl::format_append(out, u" -weight %?", cls.weight);
    // Automatic comes before a copied delay and that before a fixed one. The fixed delay is kept
    // in microseconds and written in whole milliseconds, so 1500 gives 1.
    if (cls.delay_auto)
        out += u" -delay auto";
    else if (!cls.delay_copy_name.empty())
        out += u" -delay copy " + class_name_text(cls.delay_copy_name);
    else if (cls.delay != 0)
        cl::format_append(out, u" -delay %?", cls.delay / 1000);
    return out;
}

uint32_t class_queue_drop_all(traffic_class& cls, uint32_t* count)
{
    // The bytes as the scheduler counted them when it queued the packets.
    const uint32_t bytes = cls.bytes_in_queue;
    // dequeue leaves bytes_in_queue alone, which is why it is saved before the loop and cleared
    // after it. count is added to, not reset, so a caller can sum over several classes.
    while (ts_info* p = cls.dequeue()) {
        if (count)
            ++*count;
        // Queued packets are sent ones: a purge counts on the send side.
        if (global_counters_on())
            global_packet_counters.tx_purge.fetch_add(1, std::memory_order_relaxed);
        // Entered with the IP length the scheduler counted (the drop class
        // queues nothing).
        --cls.packets_queued_total;
        // Takes off the IP length, not the line bytes that bytes_in_queue holds, and reads it from
        // the record before the packet is released.
        cls.bytes_queued_total -= p->entry.parse.ip_length;
        if (p->packet)
            p->packet->release();
    }
    cls.bytes_in_queue = 0;
    return bytes;
}

void traffic_class_reset_counters(traffic_class& cls)
{
    if (cls.is_drop) {
        cls.packets_queued_total = 0;
        cls.bytes_queued_total = 0;
    } else {
        // What is still waiting stays counted: 10 entered and 7 sent leave 3 entered and 0 sent.
        // The sent counters may be cleared only after this subtraction.
        cls.packets_queued_total -= cls.packets_sent;
        cls.bytes_queued_total -= cls.bytes_sent;
    }
    cls.packets_sent = 0;
    cls.bytes_sent = 0;
}

bool class_name_matches(std::u16string_view pattern, std::u16string_view name)
{
    if (pattern.empty() || pattern == u"*")
        return true;
    // The empty pattern has returned above, so back() has a character to read. Only a final star
    // is special; one elsewhere is compared as an ordinary character.
    if (pattern.back() == u'*') {
        pattern.remove_suffix(1);
        // The length test comes first, so the comparison does not read past a name shorter than
        // the prefix. "web*" matches both "Web" and "webmail".
        return name.size() >= pattern.size() &&
               cl::wcsnicmp_len(name.data(), pattern.size(), pattern.data(), pattern.size()) == 0;
    }
    return cl::wcsnicmp_len(pattern.data(), pattern.size(), name.data(), name.size()) == 0;
}
