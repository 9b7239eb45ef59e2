// dns_test.cpp: DNS names, sections, header checks, the TTL pass and record
// handlers, over messages built here.
#include "common/msg/dns.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Assembles DNS messages byte by byte and compares what the readers, the TTL pass and the writers
// make of them with values worked out by hand. The helpers append to a byte vector in wire order,
// so a message is built front to back: header, question, then records. Names inside it are reached
// through compression pointers holding absolute offsets, so a change of any earlier length moves
// the targets the tests rely on. The larger tests share one sample response, while the name tests
// place odd byte sequences at known offsets.
void be16(bytes& b, uint16_t v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
void be32(bytes& b, uint32_t v)
{
    be16(b, uint16_t(v >> 16));
    be16(b, uint16_t(v));
}
// Each part between dots becomes a length byte and its text, and a zero byte closes the name; an
// empty string gives the root name. Label lengths are not checked, and a label that itself holds a
// dot has to be pushed by hand.
void name(bytes& b, const std::string& dotted)
{
    size_t i = 0;
    while (i < dotted.size()) {
        size_t j = dotted.find('.', i);
        if (j == std::string::npos) j = dotted.size();
        b.push_back(uint8_t(j - i));
        b.insert(b.end(), dotted.begin() + long(i), dotted.begin() + long(j));
        i = j + 1;
    }
    b.push_back(0);
}
// Writes six 16-bit fields, 12 bytes, so the question's name starts at offset 12. The counts are
// taken as given, which lets a test promise records that the message does not hold.
void header(bytes& b, uint16_t flags, uint16_t qd, uint16_t an, uint16_t ns, uint16_t ar)
{
    be16(b, 0x1234);
    be16(b, flags);
    be16(b, qd);
    be16(b, an);
    be16(b, ns);
    be16(b, ar);
}
// The owner is raw bytes, either a written name or a two-byte pointer. The data length is taken
// from the data, so a record of a wrong size for its type still has a matching length field.
void record(bytes& b, const bytes& owner, uint16_t type, uint32_t ttl, const bytes& data, uint16_t cls = 1)
{
    b.insert(b.end(), owner.begin(), owner.end());
    be16(b, type);
    be16(b, cls);
    be32(b, ttl);
    be16(b, uint16_t(data.size()));
    b.insert(b.end(), data.begin(), data.end());
}
const bytes to_question{0xC0, 12};   // a pointer to the question's name

// www.example.com A?: CNAME to web.example.com, A 192.0.2.7, AAAA, then an
// SOA in authority and an MX and a TXT in additional.
bytes response()
{
    // The offsets used below: the question name takes 17 bytes from 12 to 28, type and class end
    // at 32, and the first record starts at 33. Its pointer and fixed fields take 12 bytes, so its
    // data, the name web.example.com, is at 45. Offset 16 lies past the label www and reads as
    // example.com.
    bytes m;
    header(m, 0x8180, 1, 3, 1, 2);
    name(m, "www.example.com");
    be16(m, 1);
    be16(m, 1);
    bytes target;
    name(target, "web.example.com");
    record(m, to_question, 5, 20, target);
    // The owner is a pointer into the data of the CNAME record before it, not to the question.
    record(m, bytes{0xC0, 45}, 1, 3600, bytes{192, 0, 2, 7});
    bytes v6(16, 0);
    v6[0] = 0x20, v6[1] = 0x01, v6[15] = 9;
    record(m, bytes{0xC0, 45}, 28, 20, v6);
    bytes soa;
    name(soa, "ns.example.com");
    name(soa, "admin.example.com");
    // Serial, refresh, retry, expire and minimum; the last one, 60, is what the TTL pass raises
    // later.
    for (uint32_t v : {1u, 7200u, 900u, 1209600u, 60u}) be32(soa, v);
    record(m, bytes{0xC0, 16}, 6, 30, soa);
    // The preference is a 16-bit number in front of the name, here 10.
    bytes mx{0, 10};
    name(mx, "mail.example.com");
    record(m, bytes{0xC0, 16}, 15, 100, mx);
    record(m, bytes{0xC0, 16}, 16, 100, bytes{5, 'h', 'e', 'l', 'l', 'o'});
    return m;
}

// Each call uses a new message, so work spent on one name does not count against the next.
std::string read_at(const bytes& m, size_t at)
{
    cl::dns_message h;
    const uint8_t* cursor = m.data() + at;
    return cl::dns_read_name(h, cursor, m.data(), uint32_t(m.size()));
}

TEST(dns_read_name, labels_pointers_and_malformed_names)
{
    bytes m(12, 0);
    name(m, "www.example.com");   // at 12
    // The label foo is followed by a pointer to 16, so the rest of the name is example.com from
    // the middle of the first one.
    m.push_back(3), m.push_back('f'), m.push_back('o'), m.push_back('o'), m.push_back(0xC0), m.push_back(16);   // at 29
    m.push_back(0xC0), m.push_back(35);   // at 35: points to itself
    // The message is 42 bytes long, so offset 200 has nothing to read.
    m.push_back(0xC0), m.push_back(200);  // at 37: beyond the message
    m.push_back(0);                       // at 39: the root name
    m.push_back(0x80), m.push_back('x');  // at 40: a label of 128 running past the end
    struct row { size_t at; const char* text; };
    // A malformed name and the root name both read as an empty string, so the text alone does not
    // tell them apart.
    const row rows[] = {{12, "www.example.com"}, {29, "foo.example.com"}, {35, ""},
                        {37, ""}, {39, ""}, {40, ""}, {500, ""}};
    for (const row& r : rows) EXPECT_EQ(read_at(m, r.at), r.text) << r.at;
    // A name that reaches the message end without a zero byte ends there.
    bytes open(12, 0);
    open.push_back(2), open.push_back('a'), open.push_back('b');
    EXPECT_EQ(read_at(open, 12), "ab");
}

TEST(dns_read_name, pointer_chains_are_cut_after_eight_hops)
{
    bytes m(12, 0);
    name(m, "x");   // 12..14
    // Pointer i sits at 15 + 2 * i, and following it takes i + 1 hops to reach the name at 12.
    // Pointer 7 at offset 29 needs eight, pointer 8 at 31 needs nine.
    for (int i = 0; i < 9; ++i) {   // each pointer points at the one before
        m.push_back(0xC0);
        m.push_back(uint8_t(i == 0 ? 12 : 15 + 2 * (i - 1)));
    }
    EXPECT_EQ(read_at(m, 15 + 2 * 7), "x");   // eight hops
    EXPECT_EQ(read_at(m, 15 + 2 * 8), "");    // nine
}

// A label holding '.' or '\' reads as bytes, or, for a reader that escapes
// labels, with those two as \046 and \092, so that it cannot pass for two
// labels; behind a pointer too.
TEST(dns_read_name, a_dot_or_backslash_inside_a_label_is_escaped_when_asked)
{
    bytes m(12, 0);
    const std::string label = "www.bank.com";
    // Pushed by hand as one label of 12 bytes, since name() would split it at its dots. The
    // escapes expected below are three decimal digits: 46 is the dot and 92 the backslash.
    m.push_back(uint8_t(label.size()));
    m.insert(m.end(), label.begin(), label.end());
    name(m, "evil.net");   // at 12: "www.bank.com" "evil" "net"
    const size_t slash = m.size();
    m.push_back(3), m.push_back('a'), m.push_back('\\'), m.push_back('b'), m.push_back(0xC0), m.push_back(12);
    struct row { size_t at; bool escape; const char* text; };
    const row rows[] = {
        {12, false, "www.bank.com.evil.net"},
        {12, true, "www\\046bank\\046com.evil.net"},
        {slash, false, "a\\b.www.bank.com.evil.net"},
        {slash, true, "a\\092b.www\\046bank\\046com.evil.net"},
    };
    for (const row& r : rows) {
        cl::dns_message h;
        h.escape_labels = r.escape;
        const uint8_t* cursor = m.data() + r.at;
        EXPECT_EQ(cl::dns_read_name(h, cursor, m.data(), uint32_t(m.size())), r.text) << r.at << r.escape;
    }
}

// A name of `labels` labels of `size` bytes each, as text.
std::string long_name(size_t labels, size_t size)
{
    // The text has labels * size characters plus labels - 1 dots, so long_name(3, 63) is 191 long.
    // The letter changes from label to label, so a lost or swapped label shows in the comparison.
    std::string out;
    for (size_t i = 0; i < labels; ++i) out += (i ? "." : "") + std::string(size, char('a' + i % 26));
    return out;
}

TEST(dns_read_name, names_are_capped_at_255_bytes_on_the_wire)
{
    struct row { std::string what, text; bool kept; };
    // On the wire each label costs one length byte and the name one closing zero: 3 * 64 + 62 + 1
    // = 255. One more character makes 256, which is past the cap.
    const row rows[] = {
        {"253 characters (255 bytes on the wire)", long_name(3, 63) + "." + std::string(61, 'z'), true},
        {"254 characters", long_name(3, 63) + "." + std::string(62, 'z'), false},
        {"many short labels past the cap", long_name(200, 1), false},
        {"a 16 KB name of 63-byte labels", long_name(256, 63), false},
    };
    for (const row& r : rows) {
        bytes m(12, 0);
        name(m, r.text);
        EXPECT_EQ(read_at(m, 12), r.kept ? r.text : "") << r.what;
    }
    // The cap holds for the whole name, the part behind a pointer included.
    bytes m(12, 0);
    const std::string tail = long_name(2, 63);   // 127 characters at 12
    name(m, tail);
    const size_t at = m.size();
    name(m, long_name(2, 63));                   // another 127, then the pointer
    // The closing zero is removed so that the pointer continues the name. The text would be 127 +
    // 1 + 127 = 255 characters, two more than the 253 that fit.
    m.pop_back();
    m.push_back(0xC0), m.push_back(12);
    EXPECT_EQ(read_at(m, at), "");                // 255 characters
    bytes fits(12, 0);
    name(fits, tail);
    const size_t at2 = fits.size();
    name(fits, long_name(2, 62));                // 125 + 1 + 127 = 253
    fits.pop_back();
    fits.push_back(0xC0), fits.push_back(12);
    EXPECT_EQ(read_at(fits, at2), long_name(2, 62) + "." + tail);
}

// A response whose question holds a long name and whose `records` answers
// all point at it: each answer's name costs the whole name again.
bytes pointing_answers(const std::string& question, uint16_t records)
{
    // Each answer takes 12 bytes with its empty data but stands for a name of up to 253
    // characters. That is how a small message can ask for a lot of name work.
    bytes m;
    header(m, 0x8180, 1, records, 0, 0);
    name(m, question);
    be16(m, 1);
    be16(m, 1);
    for (uint16_t i = 0; i < records; ++i) record(m, to_question, 16, 20, bytes{});
    return m;
}

TEST(dns_message_parse, the_work_of_one_message_is_bounded)
{
    const std::string longest = long_name(3, 63) + "." + std::string(61, 'z');
    // About 500 bytes of name text per answer: 100 answers are fine ...
    bytes few = pointing_answers(longest, 100);
    cl::dns_message h;
    ASSERT_TRUE(cl::dns_message_parse(h, few.data(), uint32_t(few.size())));
    ASSERT_EQ(h.answers.size(), 100u);
    EXPECT_EQ(h.answers[99].name, longest);
    // ... 5000 of them in one 64 KB message are refused, at the bound.
    bytes many = pointing_answers(longest, 5000);
    // 5000 answers of 12 bytes and 271 bytes before them make 60271, so the message stays within
    // the 16-bit size and it is the work bound that stops the parse.
    ASSERT_LT(many.size(), 65536u);
    EXPECT_FALSE(cl::dns_message_parse(h, many.data(), uint32_t(many.size())));
    // Each name read costs at least its own length, so the number of answers kept before the
    // refusal must lie below the limit divided by 253.
    EXPECT_LT(h.answers.size(), size_t(cl::dns_name_work_limit / longest.size()));
    std::string first;
    std::vector<std::string> changed;
    EXPECT_FALSE(cl::dns_message_parse_answers(h, many.data(), uint32_t(many.size()), 300, first, changed));
    EXPECT_LT(changed.size(), size_t(cl::dns_name_work_limit / longest.size()));
    // The bound is per message: a parse starts over, so the small one still reads.
    EXPECT_TRUE(cl::dns_message_parse(h, few.data(), uint32_t(few.size())));
    // The same holds when the sections are read one at a time. The work of s is used up by the
    // large message, and the small one must still read afterwards with the same object.
    const uint8_t* cursor = many.data() + 12;
    cl::dns_message s;
    ASSERT_TRUE(cl::dns_read_names(s, cursor, many.data(), uint32_t(many.size()), 1));
    EXPECT_FALSE(cl::dns_parse_section(s, cursor, many.data(), uint32_t(many.size()), 5000, nullptr));
    cursor = few.data() + 12;
    ASSERT_TRUE(cl::dns_read_names(s, cursor, few.data(), uint32_t(few.size()), 1));
    EXPECT_TRUE(cl::dns_parse_section(s, cursor, few.data(), uint32_t(few.size()), 100, nullptr));
}

TEST(dns_header_status, flags_and_counts)
{
    struct row { uint16_t flags, questions; bool ok; };
    // The accepted rows show the limits: one or two questions pass while none or three do not, and
    // rcode 5 passes while 6 does not. 0x8180 is a plain response with recursion desired and
    // available; the refused flag rows each change one field of it.
    const row rows[] = {{0x8180, 1, true}, {0x8180, 2, true}, {0x81A0, 1, false} /* AD */,
                        {0x8380, 1, false} /* TC */, {0x9980, 1, false} /* opcode 3 */,
                        {0x8186, 1, false} /* rcode 6 */, {0x8185, 1, true}, {0x8180, 0, false},
                        {0x8180, 3, false}};
    for (const row& r : rows) {
        bytes m;
        // Only the 12 header bytes are built, so the check must do without the questions that the
        // count announces.
        header(m, r.flags, r.questions, 0, 0, 0);
        EXPECT_EQ(cl::dns_header_status(m.data(), uint32_t(m.size())), r.ok) << std::hex << r.flags;
    }
    // One byte short of a header. The temporary vector lives until the end of the full expression,
    // so the pointer is valid during the call.
    EXPECT_FALSE(cl::dns_header_status(bytes(11, 0).data(), 11));
}

TEST(dns_parse_section, collects_addresses_and_targets)
{
    const bytes m = response();
    cl::dns_message h;
    const uint8_t* cursor = m.data() + 12;
    // Reading the question moves the cursor to the first answer, where the section reader has to
    // start; the two calls must stay in this order.
    ASSERT_TRUE(cl::dns_read_names(h, cursor, m.data(), uint32_t(m.size()), 1));
    EXPECT_EQ(h.names, std::vector<std::string>{"www.example.com"});
    std::vector<cl::dns_answer> answers;
    // The count of 3 covers the answers alone, so the authority and additional records stay
    // unread.
    ASSERT_TRUE(cl::dns_parse_section(h, cursor, m.data(), uint32_t(m.size()), 3, &answers));
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[0].kind, cl::dns_answer::kind_name);
    EXPECT_EQ(answers[0].target, "web.example.com");
    // Comes from the pointer to offset 45, which shows that names inside record data can be
    // pointed at.
    EXPECT_EQ(answers[1].name, "web.example.com");
    EXPECT_EQ(answers[1].kind, cl::dns_answer::kind_ipv4);
    EXPECT_EQ(answers[1].ttl, 3600u);
    EXPECT_EQ(answers[1].address[3], 7);
    EXPECT_EQ(answers[2].kind, cl::dns_answer::kind_ipv6);
    EXPECT_EQ(answers[2].address[15], 9);
    cl::dns_rr_value_reset(answers[0]);
    EXPECT_EQ(answers[0].kind, cl::dns_answer::kind_empty);
    EXPECT_TRUE(answers[0].target.empty());
}

TEST(dns_parse_section, stops_at_a_type_it_does_not_take)
{
    bytes m;
    header(m, 0x8180, 1, 3, 0, 0);
    name(m, "a.example");
    be16(m, 1);
    be16(m, 1);
    record(m, to_question, 1, 60, bytes{10, 0, 0, 1});
    record(m, to_question, 65, 60, bytes{0, 1, 0});   // HTTPS: not taken
    record(m, to_question, 1, 60, bytes{10, 0, 0, 2});
    cl::dns_message h;
    const uint8_t* cursor = m.data() + 12;
    ASSERT_TRUE(cl::dns_read_names(h, cursor, m.data(), uint32_t(m.size()), 1));
    std::vector<cl::dns_answer> answers;
    // The result is false, yet the answer read before the refused type is kept and the one after
    // it is not reached. A caller that ignores the result would work with a partial list.
    EXPECT_FALSE(cl::dns_parse_section(h, cursor, m.data(), uint32_t(m.size()), 3, &answers));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].address[3], 1);

    bytes wrong_length;
    header(wrong_length, 0x8180, 1, 1, 0, 0);
    name(wrong_length, "a.example");
    be16(wrong_length, 1);
    be16(wrong_length, 1);
    // The length field says 3 and matches the data, so the record is refused for its type's fixed
    // size of 4, not for running past the end.
    record(wrong_length, to_question, 1, 60, bytes{10, 0, 0});   // an A record of 3 bytes
    cursor = wrong_length.data() + 12;
    ASSERT_TRUE(cl::dns_read_names(h, cursor, wrong_length.data(), uint32_t(wrong_length.size()), 1));
    EXPECT_FALSE(cl::dns_parse_section(h, cursor, wrong_length.data(), uint32_t(wrong_length.size()), 1, nullptr));
}

TEST(dns_message_parse, every_section_with_its_handlers)
{
    const bytes m = response();
    cl::dns_message h;
    ASSERT_TRUE(cl::dns_message_parse(h, m.data(), uint32_t(m.size())));
    ASSERT_EQ(h.questions.size(), 1u);
    EXPECT_EQ(h.questions[0].name, "www.example.com");
    ASSERT_EQ(h.answers.size(), 3u);
    ASSERT_EQ(h.authority.size(), 1u);
    ASSERT_EQ(h.additional.size(), 2u);
    // The section entries own their handlers, and the pointer is only borrowed. The cut loop below
    // parses into h again, so the handlers are checked before it.
    auto* cname = dynamic_cast<cl::dns2::rr_handler_name*>(h.answers[0].data.get());
    ASSERT_NE(cname, nullptr);
    EXPECT_EQ(cname->name, "web.example.com");
    auto* soa = dynamic_cast<cl::dns2::rr_handler_soa*>(h.authority[0].data.get());
    ASSERT_NE(soa, nullptr);
    EXPECT_EQ(soa->primary, "ns.example.com");
    EXPECT_EQ(soa->mailbox, "admin.example.com");
    EXPECT_EQ(soa->minimum, 60u);
    auto* mx = dynamic_cast<cl::dns2::rr_handler_mx*>(h.additional[0].data.get());
    ASSERT_NE(mx, nullptr);
    EXPECT_EQ(mx->preference, 10);
    EXPECT_EQ(mx->name, "mail.example.com");
    auto* txt = dynamic_cast<cl::dns2::rr_handler_binary*>(h.additional[1].data.get());
    ASSERT_NE(txt, nullptr);
    // The data is kept as on the wire, with the length byte of the text in front.
    EXPECT_EQ(txt->data, "\x05hello");

    // Cut anywhere, the parse fails or succeeds without reading past the end.
    for (size_t n = 0; n < m.size(); ++n) {
        // Each prefix is copied to a vector of its own size, so a read past the cut leaves the
        // allocation instead of landing in the rest of the message. All of them must fail, as the
        // header still promises the full set of records, or is itself cut.
        bytes cut(m.begin(), m.begin() + long(n));
        EXPECT_FALSE(cl::dns_message_parse(h, cut.data(), uint32_t(cut.size()))) << n;
    }
    cl::dns_message_clear(h);
    EXPECT_TRUE(h.answers.empty());
}

TEST(dns_message_parse_answers, raises_small_ttls_in_place)
{
    bytes m = response();
    cl::dns_message h;
    std::string first;
    std::vector<std::string> changed;
    ASSERT_TRUE(cl::dns_message_parse_answers(h, m.data(), uint32_t(m.size()), 300, first, changed));
    EXPECT_EQ(first, "www.example.com");
    // CNAME 20, AAAA 20, the SOA record 30 and its minimum 60 rise; A 3600 and the
    // additional records of 100 seconds rise too, those of 3600 stay.
    EXPECT_EQ(changed, (std::vector<std::string>{"www.example.com", "web.example.com", "example.com",
                                                 "ns.example.com", "example.com", "example.com"}));
    // Parsing the same bytes anew shows that the values were changed in the message itself and
    // that it is still well formed.
    cl::dns_message again;
    ASSERT_TRUE(cl::dns_message_parse(again, m.data(), uint32_t(m.size())));
    EXPECT_EQ(again.answers[0].ttl, 300u);
    EXPECT_EQ(again.answers[1].ttl, 3600u);
    EXPECT_EQ(again.answers[2].ttl, 300u);
    EXPECT_EQ(dynamic_cast<cl::dns2::rr_handler_soa*>(again.authority[0].data.get())->minimum, 300u);

    // Cuts into the six data bytes of the last record, so the pass has to fail although the
    // records before it are whole.
    bytes cut(m.begin(), m.end() - 3);
    EXPECT_FALSE(cl::dns_message_parse_answers(h, cut.data(), uint32_t(cut.size()), 300, first, changed));
}

TEST(dns_write_name, compresses_whole_names)
{
    cl::dns_name_table table;
    // Twelve bytes stand in for a message header, so the first name lands at offset 12 and the
    // repeated one becomes the pointer C0 0C.
    std::string out(12, '\0');
    cl::dns_write_name(table, out, "www.example.com");
    cl::dns_write_name(table, out, "www.example.com");
    // The at sign separates labels like a dot, and the empty part between the two dots is dropped.
    // The label example is written out again, since only a whole name is replaced by a pointer.
    cl::dns_write_name(table, out, "me@example..org");
    // The length 35 is given because the text holds zero bytes, where a plain literal would end:
    // 17 for the first name, 2 for the pointer and 16 for the last name.
    EXPECT_EQ(out.substr(12), std::string("\3www\7example\3com\0\xC0\x0C\2me\7example\3org\0", 35));

    // Handlers write their data behind a length.
    cl::dns_message h;
    cl::dns2::rr_handler_mx mx(h);
    mx.preference = 5;
    mx.name = "mx.example";
    std::string data;
    mx.write(data);
    // The length 14 covers 2 bytes of preference and 12 of name: 3 for mx, 8 for example and the
    // closing zero. With its own two bytes the output is 16 long.
    EXPECT_EQ(data, std::string("\0\x0E\0\x05\2mx\7example\0", 16));
    cl::dns2::rr_handler_binary bin;
    bin.data = "abc";
    data.clear();
    bin.write(data);
    EXPECT_EQ(data, std::string("\0\3abc", 5));
}

}  // namespace
