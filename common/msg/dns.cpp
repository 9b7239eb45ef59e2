// dns.cpp: DNS message reading, the TTL pass and the record data handlers.
// Every read stops at the message end.
#include "common/msg/dns.h"

#include <algorithm>
#include <cstring>

#include "common/text/escape_text.h"

namespace cl {

namespace {

// Callers must have checked that two bytes are there; the same goes for the four-byte reader and
// writer below.
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// Each byte is widened before the shift: a first byte of 0x80 or more shifted by 24 would not fit
// in an int.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void append_be16(std::string& out, uint16_t v)
{
    out += char(v >> 8);
    out += char(v);
}
void append_be32(std::string& out, uint32_t v)
{
    append_be16(out, uint16_t(v >> 16));
    append_be16(out, uint16_t(v));
}

// Bytes from the cursor to the end; 0 at or beyond it.
size_t left(const uint8_t* cursor, const uint8_t* message, uint32_t length)
{
    const uint8_t* end = message + length;
    return cursor < end ? size_t(end - cursor) : 0;
}

// A type outside these ranges makes dns_read_names and dns_parse_section give up on the message.
// dns_message_parse does not ask and keeps such records as plain bytes.
bool accepted_type(uint16_t t)
{
    return (t >= 1 && t <= 52) || (t >= 55 && t <= 59) || (t >= 99 && t <= 102) || (t >= 249 && t <= 257) ||
           t == 32768 || t == 32769;
}

// Internet, Chaos, Hesiod and the query class ANY.
bool accepted_class(uint16_t c) { return c == 1 || c == 3 || c == 4 || c == 255; }

// The data written by a handler follows a 16-bit length filled in afterwards.
struct length_placeholder {
    std::string& out;
    // An index and not a pointer, because the string may move in memory as it grows.
    size_t at;
    explicit length_placeholder(std::string& o) : out(o), at(o.size()) { out.append(2, '\0'); }
    ~length_placeholder()
    {
        // This runs when the writing method ends, so all data appended after the placeholder is
        // counted. An MX record with the root name has 2 preference bytes and 1 zero byte, giving
        // the length 00 03.
        const size_t n = out.size() - at - 2;
        out[at] = char(n >> 8);
        out[at + 1] = char(n);
    }
};

// The fixed part of a record after its name.
struct record_head {
    uint16_t type, cls;
    uint32_t ttl;
    uint16_t data_length;
    // Points into the message, so the head is usable only while the message buffer lives.
    const uint8_t* data;
};

// Reads type, class, TTL and data length; false when they or the data do not
// fit in the message.
bool read_record_head(const uint8_t*& cursor, const uint8_t* message, uint32_t length, record_head& h)
{
    // Type, class and data length take 2 bytes each and the TTL 4, together 10. The cursor moves
    // only on success.
    if (left(cursor, message, length) < 10) return false;
    h.type = be16(cursor);
    h.cls = be16(cursor + 2);
    h.ttl = be32(cursor + 4);
    h.data_length = be16(cursor + 8);
    h.data = cursor + 10;
    if (left(h.data, message, length) < h.data_length) return false;
    cursor = h.data;
    return true;
}

bool over_budget(const dns_message& holder) { return holder.name_work > dns_name_work_limit; }

bool read_records(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length,
                  uint32_t count, std::vector<dns_record>& into)
{
    for (uint32_t i = 0; i < count; ++i) {
        // The depth belongs to one name, while name_work runs on across the whole message.
        holder.pointer_depth = 0;
        dns_record r;
        r.name = dns_read_name(holder, cursor, message, length);
        record_head h;
        // An empty name does not end the reading here, since the root name is a valid owner. A
        // malformed name also comes back empty, so only the budget and the fixed part decide.
        if (over_budget(holder) || !read_record_head(cursor, message, length, h)) return false;
        r.type = h.type;
        r.cls = h.cls;
        r.ttl = h.ttl;
        // Handlers for data with names keep a reference to the holder, so the record must not be
        // used after the holder is gone or has moved.
        r.data = rr_handler_new(holder, h.type);
        // The handler gets its own cursor, so a name that runs past the record's data can't shift
        // the start of the next record.
        const uint8_t* data_cursor = h.data;
        r.data->read(data_cursor, h.data_length, message, length);
        // The handler's read returns nothing, so an exhausted budget shows only in the holder.
        if (over_budget(holder)) return false;
        // A record ends where its length says, whatever its data held.
        cursor = h.data + h.data_length;
        into.push_back(std::move(r));
    }
    return true;
}

}  // namespace

namespace dns2 {

void rr_handler_name::read(const uint8_t*& cursor, uint32_t, const uint8_t* message, uint32_t message_length)
{
    name = dns_read_name(holder, cursor, message, message_length);
}

void rr_handler_name::write(std::string& out)
{
    // The placeholder must come before the name: dns_write_name records the output size as the
    // name's offset, and that has to include the two length bytes. The other handlers with names
    // depend on the same order.
    length_placeholder len(out);
    dns_write_name(holder.name_table, out, name);
}

void rr_handler_soa::read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message,
                          uint32_t message_length)
{
    // The end is taken before the names move the cursor.
    const uint8_t* end = cursor + data_length;
    primary = dns_read_name(holder, cursor, message, message_length);
    mailbox = dns_read_name(holder, cursor, message, message_length);
    // The names may end beyond the record's data, so that is tested before the subtraction. Fewer
    // than 20 bytes can't hold the five values, and then all of them become 0 instead of being
    // partly filled.
    if (cursor > end || end - cursor < 20) {
        serial = refresh = retry = expire = minimum = 0;
        return;
    }
    serial = be32(cursor);
    refresh = be32(cursor + 4);
    retry = be32(cursor + 8);
    expire = be32(cursor + 12);
    minimum = be32(cursor + 16);
    cursor += 20;
}

void rr_handler_soa::write(std::string& out)
{
    length_placeholder len(out);
    dns_write_name(holder.name_table, out, primary);
    dns_write_name(holder.name_table, out, mailbox);
    // The order is the wire order and must match the reads above.
    for (uint32_t v : {serial, refresh, retry, expire, minimum}) append_be32(out, v);
}

void rr_handler_minfo::read(const uint8_t*& cursor, uint32_t, const uint8_t* message, uint32_t message_length)
{
    responsible = dns_read_name(holder, cursor, message, message_length);
    errors = dns_read_name(holder, cursor, message, message_length);
}

void rr_handler_minfo::write(std::string& out)
{
    length_placeholder len(out);
    dns_write_name(holder.name_table, out, responsible);
    dns_write_name(holder.name_table, out, errors);
}

void rr_handler_mx::read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message,
                         uint32_t message_length)
{
    // The caller has checked that data_length bytes lie in the message, so this test is enough for
    // the two-byte read. With shorter data the preference keeps its 0.
    if (data_length >= 2) {
        preference = be16(cursor);
        cursor += 2;
    }
    name = dns_read_name(holder, cursor, message, message_length);
}

void rr_handler_mx::write(std::string& out)
{
    length_placeholder len(out);
    append_be16(out, preference);
    dns_write_name(holder.name_table, out, name);
}

void rr_handler_binary::read(const uint8_t*& cursor, uint32_t data_length, const uint8_t*, uint32_t)
{
    // Copied by length, so zero bytes inside the data are kept.
    data.assign(reinterpret_cast<const char*>(cursor), data_length);
    cursor += data_length;
}

void rr_handler_binary::write(std::string& out)
{
    // The size is known beforehand, so no placeholder is needed. Data that was read fits, because
    // its length came from a 16-bit field.
    append_be16(out, uint16_t(data.size()));
    out += data;
}

}  // namespace dns2

void dns_rr_value_reset(dns_answer& a)
{
    // Only the target and the kind are reset; name, TTL and address stay as they were.
    a.target.clear();
    a.target.shrink_to_fit();
    a.kind = dns_answer::kind_empty;
}

std::string dns_read_name(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length)
{
    std::string out;
    // The loop below reads a byte before it tests anything, so at least one must be there. The
    // later check after each label keeps this true for the next round.
    if (left(cursor, message, length) == 0 || over_budget(holder)) return out;
    // Every byte appended counts, at each level of a pointer chain, so that
    // the work of a message stays within its bound.
    const auto add = [&](const char* p, size_t n) {
        const size_t dot = out.empty() ? 0 : 1;
        // The dot counts too, so the limit applies to the finished text.
        if (out.size() + dot + n > dns_max_name_text) return false;
        // Text behind a pointer is charged again by the level that appends it. For "www" followed
        // by a pointer to "example.org", the inner call adds 11 and the outer one 3 and then 12,
        // together 26.
        holder.name_work += uint32_t(dot + n);
        if (over_budget(holder)) return false;
        if (dot) out += '.';
        out.append(p, n);
        return true;
    };
    for (;;) {
        const uint8_t n = *cursor++;
        if (n == 0) break;
        // The two top bits both set, 192 and above, mark a pointer; a smaller nonzero byte is
        // taken as a label length.
        if (n < 192) {
            if (left(cursor, message, length) < n) return {};
            const char* label = reinterpret_cast<const char*>(cursor);
            // A dot inside a label becomes the four characters \046, and these count against the
            // length limit and the budget.
            if (holder.escape_labels) {
                const std::string text =
                    escape_bytes(std::string_view(label, n), [](uint8_t b) { return b != '.' && b != '\\'; });
                if (!add(text.data(), text.size())) return {};
            } else if (!add(label, n)) {
                return {};
            }
            cursor += n;
            if (left(cursor, message, length) == 0) break;   // ends at the message end without a zero byte
            continue;
        }
        if (left(cursor, message, length) == 0) return {};
        const uint8_t second = *cursor++;
        // Up to eight pointers are followed in a chain. This also ends pointers that lead back to
        // themselves, which would otherwise recurse without end.
        if (holder.pointer_depth > 7) return {};
        // The low six bits of the first byte and the second byte form the offset: C1 23 gives
        // 0x100 | 0x23 = 0x123, or 291 bytes from the message start.
        const uint32_t offset = ((n * 256u) & 0x3FFF) | second;
        if (offset >= length) return {};
        const uint8_t* target = message + offset;
        ++holder.pointer_depth;
        // The nested call moves only target, so the caller's cursor stays right behind the two
        // pointer bytes.
        std::string rest = dns_read_name(holder, target, message, length);
        --holder.pointer_depth;
        // An empty rest means the pointer led to the root name or to a malformed one; the labels
        // read so far are then dropped too.
        if (rest.empty() || !add(rest.data(), rest.size())) return {};
        break;   // a name ends after a pointer
    }
    return out;
}

bool dns_read_names(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length,
                    uint32_t count)
{
    holder.name_work = 0;
    for (uint32_t i = 0; i < count; ++i) {
        holder.pointer_depth = 0;
        std::string name = dns_read_name(holder, cursor, message, length);
        // The root name is refused here, because it can't be told from a failed read. The four
        // bytes are type and class. Names appended before a failure stay in the holder.
        if (name.empty() || left(cursor, message, length) < 4) return false;
        if (!accepted_type(be16(cursor)) || !accepted_class(be16(cursor + 2))) return false;
        cursor += 4;
        holder.names.push_back(std::move(name));
    }
    return true;
}

bool dns_parse_section(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length,
                       uint32_t count, std::vector<dns_answer>* answers)
{
    for (uint32_t i = 0; i < count; ++i) {
        holder.pointer_depth = 0;
        std::string name = dns_read_name(holder, cursor, message, length);
        // The cursor must stand at a record, normally where dns_read_names left it. As there, an
        // empty name ends the reading.
        if (name.empty()) return false;
        record_head h;
        if (!read_record_head(cursor, message, length, h)) return false;
        if (!accepted_type(h.type) || !accepted_class(h.cls)) return false;
        // Other accepted records are checked and stepped over, but give no answer.
        if (h.cls == 1 && (h.type == 1 || h.type == 28 || h.type == 5)) {
            dns_answer a;
            a.name = std::move(name);
            a.ttl = h.ttl;
            if (h.type == 1) {
                // An address of the wrong size fails the whole section and not just this record.
                if (h.data_length != 4) return false;
                a.kind = dns_answer::kind_ipv4;
                std::memcpy(a.address, h.data, 4);
            } else if (h.type == 28) {
                if (h.data_length != 16) return false;
                a.kind = dns_answer::kind_ipv6;
                std::memcpy(a.address, h.data, 16);
            } else {
                const uint8_t* target = h.data;
                a.kind = dns_answer::kind_name;
                a.target = dns_read_name(holder, target, message, length);
                if (over_budget(holder)) return false;
            }
            // Without a vector the section is still checked and the cursor still moved, which lets
            // a caller skip it.
            if (answers) answers->push_back(std::move(a));
        }
        cursor = h.data + h.data_length;
    }
    return true;
}

bool dns_header_status(const uint8_t* message, uint32_t length)
{
    if (length < 12) return false;
    // The mask removes the response bit: a flag byte of 0x81 shifted by 3 is 0x10, and masked it
    // is opcode 0.
    const uint8_t opcode = (message[2] >> 3) & 0x0F;
    const uint16_t questions = be16(message + 4);
    // In byte 3, 0x70 covers Z, AD and CD and the low four bits are the response code; 0x02 in
    // byte 2 is the truncation bit.
    return opcode <= 2 && (message[3] & 0x70) == 0 && (message[3] & 0x0F) < 6 && (message[2] & 0x02) == 0 &&
           (questions == 1 || questions == 2);
}

bool dns_message_parse(dns_message& holder, const uint8_t* message, uint32_t length)
{
    if (length <= 11) return false;
    // dns_message_clear leaves the questions alone, so they are emptied separately. The names and
    // name_table of the holder are not touched by either.
    holder.questions.clear();
    dns_message_clear(holder);
    holder.name_work = 0;
    const uint8_t* cursor = message + 12;
    const uint32_t qd = be16(message + 4), an = be16(message + 6), ns = be16(message + 8), ar = be16(message + 10);
    for (uint32_t i = 0; i < qd; ++i) {
        holder.pointer_depth = 0;
        dns_question q;
        q.name = dns_read_name(holder, cursor, message, length);
        if (over_budget(holder) || left(cursor, message, length) < 4) return false;
        q.type = be16(cursor);
        q.cls = be16(cursor + 2);
        cursor += 4;
        holder.questions.push_back(std::move(q));
    }
    // The sections follow each other on the wire and share the cursor, so this order is fixed. On
    // failure the records read before it remain in the holder.
    return read_records(holder, cursor, message, length, an, holder.answers) &&
           read_records(holder, cursor, message, length, ns, holder.authority) &&
           read_records(holder, cursor, message, length, ar, holder.additional);
}

bool dns_message_parse_answers(dns_message& holder, uint8_t* message, uint32_t length, uint32_t min_ttl,
                               std::string& first_name, std::vector<std::string>& changed_names)
{
    if (length <= 11) return false;
    holder.name_work = 0;
    const uint8_t* cursor = message + 12;
    const uint32_t qd = be16(message + 4);
    // Widened first, since three 16-bit counts can add up to 196605.
    const uint32_t records = uint32_t(be16(message + 6)) + be16(message + 8) + be16(message + 10);
    for (uint32_t i = 0; i < qd; ++i) {
        holder.pointer_depth = 0;
        std::string name = dns_read_name(holder, cursor, message, length);
        if (over_budget(holder) || left(cursor, message, length) < 4) return false;
        if (i == 0) first_name = std::move(name);
        cursor += 4;
    }
    for (uint32_t i = 0; i < records; ++i) {
        holder.pointer_depth = 0;
        std::string name = dns_read_name(holder, cursor, message, length);
        // Kept because read_record_head moves the cursor to the data, and the TTL lies 4 bytes
        // after this point, behind type and class.
        const uint8_t* fixed = cursor;
        record_head h;
        if (over_budget(holder) || !read_record_head(cursor, message, length, h)) return false;
        // The cursor is a pointer to const; taking its offset from the message gives a writable
        // pointer to the same place.
        uint8_t* ttl = message + (fixed - message) + 4;
        if (h.ttl < min_ttl) {
            // With a minimum of 300, a TTL of 30 becomes 00 00 01 2C. The size stays the same, so
            // compression offsets remain valid. Changes made before a later failure are not
            // undone.
            put_be32(ttl, min_ttl);
            changed_names.push_back(name);
        }
        if (h.type == 6 && h.data_length != 0) {
            const uint8_t* soa = h.data;
            const uint8_t* data_end = h.data + h.data_length;
            std::string primary = dns_read_name(holder, soa, message, length);
            // The mailbox is read only to move past it, to where the five values begin.
            dns_read_name(holder, soa, message, length);
            if (over_budget(holder)) return false;
            if (soa <= data_end && data_end - soa >= 20) {
                // The minimum is the fifth value, 16 bytes in. Its change is reported under the
                // primary server's name, so one SOA record can add two entries to the list.
                uint8_t* minimum = message + (soa - message) + 16;
                if (be32(minimum) < min_ttl) {
                    put_be32(minimum, min_ttl);
                    changed_names.push_back(primary);
                }
            }
        }
        cursor = h.data + h.data_length;
    }
    return true;
}

void dns_message_clear(dns_message& holder)
{
    holder.answers.clear();
    holder.authority.clear();
    holder.additional.clear();
}

std::unique_ptr<dns2::rr_handler> rr_handler_new(dns_message& holder, uint16_t type)
{
    // Data that may contain compression pointers is decoded into names, because a pointer is an
    // offset into the message that was read and would lead elsewhere in a newly written one. The
    // default copies bytes and needs no holder.
    switch (type) {
    case 2: case 5: case 7: case 8: case 9: case 12: case 23:
        return std::make_unique<dns2::rr_handler_name>(holder);
    case 6: return std::make_unique<dns2::rr_handler_soa>(holder);
    case 14: return std::make_unique<dns2::rr_handler_minfo>(holder);
    case 15: return std::make_unique<dns2::rr_handler_mx>(holder);
    default: return std::make_unique<dns2::rr_handler_binary>();
    }
}

void dns_write_name(dns_name_table& table, std::string& out, const std::string& name)
{
    auto known = table.find(name);
    if (known != table.end()) {
        append_be16(out, uint16_t(0xC000 | known->second));
        return;
    }
    if (out.size() <= 0x3FFF) table.emplace(name, uint16_t(out.size()));   // a pointer holds 14 bits
    size_t i = 0;
    // Labels are split at '.' and '@', and empty ones are skipped: "a.b" becomes 01 61 01 62 00.
    // An empty name writes the final zero alone.
    while (i < name.size()) {
        while (i < name.size() && (name[i] == '.' || name[i] == '@')) ++i;
        size_t j = i;
        while (j < name.size() && name[j] != '.' && name[j] != '@') ++j;
        if (j > i) {
            const size_t n = std::min<size_t>(j - i, 63);   // a label has at most 63 bytes
            out += char(n);
            out.append(name, i, n);
        }
        // Continues after the whole label, so the bytes cut off beyond 63 don't turn into a label
        // of their own.
        i = j;
    }
    out += '\0';
}

}  // namespace cl
