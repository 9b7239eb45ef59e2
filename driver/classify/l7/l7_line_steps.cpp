// l7_line_steps.cpp: the line-protocol steps: keyword matching of the
// client's first command, the server's greeting, and the verdict of both
// directions.
#include "driver/classify/l7/l7_line_steps.h"

#include <cstring>
#include <string_view>

#include "driver/classify/l7/l7_protocols.h"

namespace {
// Tells six line protocols apart by running two recognisers over the first bytes of each
// direction, one for a client keyword and one for a server greeting. client_byte and server_byte
// take one byte at a time, after prefix_byte has passed an IMAP tag or an IRC prefix where the
// description asks for one. detect turns the progress of a direction into a verdict kept between
// chunks, and reports a match only when one direction holds a command and the other a greeting.
// What differs between the protocols sits in the constant descriptions.
const char* const pop3_keywords[] = {"USER", "PASS", "STAT", "LIST", "RETR", "DELE",
                                     "RSET", "TOP",  "QUIT", "NOOP", "UIDL", "APOP"};
const char* const imap_keywords[] = {"LOGIN", "AUTHENTICATE", "SELECT", "EXAMINE"};
const char* const smtp_keywords[] = {"HELO", "EHLO"};
const char* const ftp_keywords[] = {"USER", "PASS", "AUTH"};
const char* const irc_keywords[] = {"NICK", "USER", "PASS", "SERVICE"};
// A word that begins another one has to stand before it, as LIST before LISTGROUP and XPAT before
// XPATH. client_byte takes the first keyword that agrees, so with LISTGROUP first, "LIST " would
// be measured against nine letters and fail.
const char* const nntp_keywords[] = {
    "NEXT",     "QUIT",  "GROUPS", "ARTICLE", "HEAD",    "NEWSGROUPS", "IHAVE",     "BODY",    "HELP", "LAST",
    "LIST",     "NEWNEWS", "POST", "SLAVE",   "STAT",    "AUTHINFO",   "MODE",      "TAKETHIS", "CHECK", "DATE",
    "XREPLIC",  "LISTGROUP", "XGTITLE", "XHDR", "XINDEX", "XOVER",     "XPAT",      "XPATH",   "XROVER", "XTHREAD"};

const char* const pop3_greetings[] = {"+|O|K", "-|E|R|R"};
const char* const imap_greetings[] = {"*| \t|O|K", "*| \t|P|R|E|A|U|T|H"};
const char* const smtp_greetings[] = {"2|2|0| \t"};
// "220 " fits this set and the SMTP one alike, so only the client's word (USER or EHLO, say)
// separates the two protocols.
const char* const ftp_greetings[] = {"2|2|0| \t-"};
const char* const nntp_greetings[] = {"2|0|01| \t"};
const char* const irc_greetings[] = {"N|O|T|I|C|E"};

constexpr int count_of(const auto& table)
{
    // Taking the table by reference keeps its array type; through a pointer the division would no
    // longer give the number of entries.
    return int(sizeof table / sizeof table[0]);
}

// The byte set at a position of a greeting alternative, or empty past its end.
std::string_view greeting_set(const char* pattern, int pos, bool& last)
{
    // Skips pos bars and takes the text up to the next one: "2|0|01| \t" gives "01" at position 2
    // and the two blanks, with last set, at position 3. A bar can therefore not be a member of a
    // set.
    std::string_view rest(pattern);
    for (int i = 0; i < pos; ++i) {
        const size_t bar = rest.find('|');
        if (bar == std::string_view::npos)
            return {};
        rest.remove_prefix(bar + 1);
    }
    const size_t bar = rest.find('|');
    last = bar == std::string_view::npos;
    return last ? rest : rest.substr(0, bar);
}

bool is_blank(uint8_t c)
{
    return c == ' ' || c == '\t';
}
}  // namespace

using lp = l7_line_protocol;
const lp l7_pop3{pop3_keywords, count_of(pop3_keywords), lp::prefix::none, pop3_greetings, count_of(pop3_greetings),
                 false, l7_pop3_c, l7_pop3_s};
const lp l7_imap{imap_keywords, count_of(imap_keywords), lp::prefix::imap_tag, imap_greetings,
                 count_of(imap_greetings), false, l7_imap4_c, l7_imap4_s};
const lp l7_smtp{smtp_keywords, count_of(smtp_keywords), lp::prefix::none, smtp_greetings, count_of(smtp_greetings),
                 false, l7_smtp_c, l7_smtp_s};
const lp l7_ftp{ftp_keywords, count_of(ftp_keywords), lp::prefix::none, ftp_greetings, count_of(ftp_greetings),
                false, l7_ftpcmd_c, l7_ftpcmd_s};
const lp l7_irc{irc_keywords, count_of(irc_keywords), lp::prefix::irc, irc_greetings, count_of(irc_greetings), true,
                l7_irc_c, l7_irc_s};
const lp l7_nntp{nntp_keywords, count_of(nntp_keywords), lp::prefix::none, nntp_greetings, count_of(nntp_greetings),
                 false, l7_nntp_c, l7_nntp_s};

int l7_line_step::prefix_byte(prefix_state& p, l7_line_protocol::prefix kind, uint8_t c, bool& consumed)
{
    consumed = true;
    if (kind == lp::prefix::imap_tag) {
        // A letter, 1 to 7 digits, a blank.
        if (p.state == 0) {
            if (!l7_is_letter(c))
                return -1;
            p.state = 1;
            return 1;
        }
        if (l7_is_digit(c)) {
            if (++p.count > 7)
                return -1;
            return 1;
        }
        // "A001 " passes with count 3, while "A " fails because at least one digit has to come
        // before the blank.
        return is_blank(c) && p.count > 0 ? 0 : -1;
    }
    // IRC: without a leading colon there is no prefix and the byte is the
    // first of the word; else a letter, bytes 0x20 to 0x7F, a space.
    if (p.state == 0) {
        if (c != ':') {
            consumed = false;
            return 0;
        }
        p.state = 1;
        p.count = 1;
        return 1;
    }
    // The colon was byte 1, so the prefix may have at most 255 bytes, its closing space included.
    if (++p.count >= 256)
        return -1;
    if (p.state == 1) {
        if (!l7_is_letter(c))
            return -1;
        p.state = 2;
        return 1;
    }
    if (c == ' ')
        return 0;
    return c >= 0x20 && c <= 0x7F ? 1 : -1;
}

void l7_line_step::client_byte(side& s, uint8_t c)
{
    if (s.in_prefix) {
        bool consumed = false;
        const int r = prefix_byte(s.client_prefix, protocol->client_prefix, c, consumed);
        if (r < 0) {
            s.client_finished = true;
            return;
        }
        if (r > 0)
            return;
        s.in_prefix = false;
        // The blank that closed a prefix must stop here, or the test below would end the word
        // while it is still empty. An IRC line without a colon goes on, because its byte is the
        // first letter of the word.
        if (consumed)
            return;
    }
    if (is_blank(c)) {
        s.client_finished = true;
        // The word has to be complete: "US " leaves matched at 2 against the 4 letters of USER. A
        // blank as first byte leaves candidate at -1 and fails too.
        s.client_matched = s.candidate >= 0 && s.matched == int(std::strlen(protocol->keywords[s.candidate]));
        return;
    }
    // The first keyword in table order that agrees with the word so far
    // (a prefix of the current candidate) and with this byte.
    const uint8_t u = l7_upper(c);
    const char* so_far = s.candidate >= 0 ? protocol->keywords[s.candidate] : "";
    // The scan starts from the top for each byte because the candidate can change: in the NNTP
    // table "HE" selects HEAD, and a following L moves on to HELP.
    for (int k = 0; k < protocol->keyword_count; ++k) {
        const char* word = protocol->keywords[k];
        if (int(std::strlen(word)) > s.matched && std::strncmp(word, so_far, size_t(s.matched)) == 0 &&
            uint8_t(word[s.matched]) == u) {
            s.candidate = k;
            ++s.matched;
            return;
        }
    }
    s.client_finished = true;
}

void l7_line_step::server_byte(side& s, uint8_t c)
{
    if (s.server_in_prefix) {
        bool consumed = false;
        const int r = prefix_byte(s.server_prefix, lp::prefix::irc, c, consumed);
        if (r < 0) {
            s.server_state = -1;
            return;
        }
        if (r > 0)
            return;
        s.server_in_prefix = false;
        if (consumed)
            return;
    }
    const uint8_t u = l7_upper(c);
    uint32_t still = 0;
    bool complete = false;
    for (int g = 0; g < protocol->greeting_count; ++g) {
        // A greeting that has missed one byte stays out. With IMAP both bits start set, the O of
        // "* OK" leaves only the first, and K, its last set, completes it.
        if (!(s.alive & (1u << g)))
            continue;
        bool last = false;
        const std::string_view set = greeting_set(protocol->greetings[g], s.server_pos, last);
        if (set.empty() || set.find(char(u)) == std::string_view::npos)
            continue;
        still |= 1u << g;
        complete = complete || last;
    }
    ++s.server_pos;
    s.alive = still;
    if (complete)
        s.server_state = 1;
    else if (!still)
        s.server_state = -1;
}

bool l7_line_step::detect(int direction, const uint8_t* data, uint32_t length)
{
    if (!started) {
        started = true;
        for (side& s : sides) {
            s.in_prefix = protocol->client_prefix != lp::prefix::none;
            s.server_in_prefix = protocol->greeting_after_irc_prefix;
            // One bit for each greeting, so two give binary 11; the count has to stay below 32.
            s.alive = (1u << protocol->greeting_count) - 1;
        }
    }
    side& s = sides[direction & 1];
    // Both recognisers see the same byte, and the loop goes on until the slower one has its
    // answer.
    for (uint32_t i = 0; i < length && !(s.client_finished && s.server_state != 0); ++i) {
        if (!s.client_finished)
            client_byte(s, data[i]);
        if (s.server_state == 0)
            server_byte(s, data[i]);
    }
    if (s.client_finished && s.client_matched)
        s.verdict = 1;
    else if (s.server_state == 1)
        s.verdict = 2;
    else if (s.client_finished && s.server_state == -1)
        s.verdict = 3;
    else
        s.verdict = 0;

    const int r = sides[l7_received].verdict, t = sides[l7_sent].verdict;
    // A direction that is neither command nor greeting rules the protocol out at once, without
    // waiting for the other direction.
    if (r == 3 || t == 3) {
        finished = true;
        return false;
    }
    if (r == 0 || t == 0)
        return false;
    finished = true;
    // Two commands or two greetings cannot be the two ends of one session, so the step ends
    // without an id.
    if (r == t)
        return false;
    id = r == 2 ? protocol->client_id : protocol->server_id;
    return true;
}
