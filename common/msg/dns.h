// dns.h: reading DNS messages (RFC 1035 wire format) seen in UDP packets: the
// question and record sections, the A, AAAA and CNAME answers the name cache
// learns from, the pass that raises small TTLs in place, and the handlers
// that hold each record's data and can write it back with name compression.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cl {

struct dns_message;

namespace dns2 {

// The data of one record, by record type.
class rr_handler {
public:
    virtual ~rr_handler() = default;
    // Reads the data at the cursor; data_length bytes belong to the record.
    virtual void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) = 0;
    // Appends the data length and the data in wire form.
    virtual void write(std::string& out) = 0;
};

// The handlers whose data hold names: they read them with their holder's
// name reader and write them compressed through its name table.
class rr_handler_names : public rr_handler {
public:
    explicit rr_handler_names(dns_message& holder) : holder(holder) {}

protected:
    dns_message& holder;
};

// Record types 2, 5, 7, 8, 9, 12, 23: one name.
class rr_handler_name final : public rr_handler_names {
public:
    using rr_handler_names::rr_handler_names;
    void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) override;
    void write(std::string& out) override;
    std::string name;
};

// SOA (6): two names and five 32-bit values.
class rr_handler_soa final : public rr_handler_names {
public:
    using rr_handler_names::rr_handler_names;
    void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) override;
    void write(std::string& out) override;
    std::string primary, mailbox;
    uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;
};

// MINFO (14): two names.
class rr_handler_minfo final : public rr_handler_names {
public:
    using rr_handler_names::rr_handler_names;
    void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) override;
    void write(std::string& out) override;
    std::string responsible, errors;
};

// MX (15): a preference and a name.
class rr_handler_mx final : public rr_handler_names {
public:
    using rr_handler_names::rr_handler_names;
    void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) override;
    void write(std::string& out) override;
    uint16_t preference = 0;
    std::string name;
};

// Every other type: the data bytes as they are.
class rr_handler_binary final : public rr_handler {
public:
    void read(const uint8_t*& cursor, uint32_t data_length, const uint8_t* message, uint32_t message_length) override;
    void write(std::string& out) override;
    std::string data;
};

}  // namespace dns2

struct dns_question {
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 0;
};

struct dns_record {
    std::string name;
    uint16_t type = 0;
    uint16_t cls = 0;
    uint32_t ttl = 0;
    std::unique_ptr<dns2::rr_handler> data;
};

// An answer the name cache learns: an address or a CNAME target.
struct dns_answer {
    static constexpr uint8_t kind_ipv4 = 0, kind_ipv6 = 1, kind_name = 2, kind_empty = 0xFF;
    std::string name;
    uint32_t ttl = 0;
    uint8_t kind = kind_empty;
    uint8_t address[16] = {};   // IPv4 in the first 4 bytes
    std::string target;
};
void dns_rr_value_reset(dns_answer& a);

// Map from a name to its offset in a message being written.
using dns_name_table = std::map<std::string, uint16_t>;

// RFC 1035 3.1: a name takes at most 255 bytes on the wire (labels, their
// length bytes and the final zero), which is 253 characters of text.
inline constexpr size_t dns_max_name_text = 253;
// Bytes of name text that reading one message may build, compression
// pointers followed included: without a bound, names that all point at one
// long name make a 64 KB message cost tens of megabytes.
inline constexpr uint32_t dns_name_work_limit = 256 * 1024;

struct dns_message {
    uint32_t pointer_depth = 0;   // compression pointers followed in the current name
    uint32_t name_work = 0;       // bytes of name text built for the current message
    std::vector<std::string> names;
    dns_name_table name_table;
    std::vector<dns_question> questions;
    std::vector<dns_record> answers, authority, additional;
    // Names are read with a '.' or '\' inside a label as \046 or \092 (the
    // zone-file form), so that a label cannot pass for two; otherwise labels
    // are taken as bytes.
    bool escape_labels = false;
};

// Reads a name at the cursor and moves past it. Empty: the root name, or a
// name that is malformed, runs past the message, is longer than
// dns_max_name_text (as text, escapes included), or would take the message
// past dns_name_work_limit.
std::string dns_read_name(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length);
// Reads count questions, appending their names to holder.names. It starts a
// message: the name work counts from 0 again, for dns_parse_section too.
bool dns_read_names(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length,
                    uint32_t count);
// Reads count records, collecting class-IN A, AAAA and CNAME answers.
bool dns_parse_section(dns_message& holder, const uint8_t*& cursor, const uint8_t* message, uint32_t length,
                       uint32_t count, std::vector<dns_answer>* answers);
// A standard query or response worth looking at: opcode 0 to 2, Z, AD and CD
// clear, response code below 6, not truncated, one or two questions. False
// for fewer than 12 bytes.
bool dns_header_status(const uint8_t* message, uint32_t length);
// The whole message into questions and the three record sections.
bool dns_message_parse(dns_message& holder, const uint8_t* message, uint32_t length);
// Raises every record's TTL (and an SOA's minimum) below min_ttl to it in
// place, reporting the first question's name and each changed record's name.
bool dns_message_parse_answers(dns_message& holder, uint8_t* message, uint32_t length, uint32_t min_ttl,
                               std::string& first_name, std::vector<std::string>& changed_names);
void dns_message_clear(dns_message& holder);
std::unique_ptr<dns2::rr_handler> rr_handler_new(dns_message& holder, uint16_t type);
// Appends a name, compressed against the names already written; out must
// start at the start of the message.
void dns_write_name(dns_name_table& table, std::string& out, const std::string& name);

}  // namespace cl
