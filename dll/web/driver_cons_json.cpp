// driver_cons_json.cpp: "@cons -show:pgoRT -raw" lists protocol, remote
// address and port, program and the two rates of every connection; each
// line of five words becomes one object.
#include "dll/web/driver_cons_json.h"

#include "common/drvcall/text_command.h"
#include "common/text/convert.h"
#include "common/text/utf8.h"
#include "dll/web/driver_link.h"
#include "dll/web/json_text.h"

namespace web {

namespace {

bool ascii_space(char16_t c)
{
    // The range covers tab, line feed, vertical tab, form feed and carriage return, so a line
    // ending in CR LF loses its CR when trimmed.
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

// The pieces are views into text, so the caller must keep that buffer alive and unchanged while it
// uses them.
void split(std::u16string_view text, char16_t separator, std::vector<std::u16string_view>& out)
{
    std::size_t at = 0;
    for (;;) {
        while (at < text.size() && (text[at] == separator || ascii_space(text[at]))) ++at;
        if (at >= text.size()) return;
        std::size_t end = text.find(separator, at);
        if (end == std::u16string_view::npos) end = text.size();
        // The character at the start is neither separator nor space, so trimming stops before the
        // piece becomes empty.
        std::size_t last = end;
        while (last > at && ascii_space(text[last - 1])) --last;
        out.push_back(text.substr(at, last - at));
        at = end;
    }
}

// The address of "a.b.c.d:port" or "[v6]:port"; a word without a colon is
// all address.
std::string address_of(std::u16string_view word)
{
    std::string text = cl::to_multibyte_sv(cl::cp_acp, word);
    // The last colon is taken because a v6 address has colons of its own: "[::1]:80" is cut to
    // "[::1]", then loses its brackets and gives "::1".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos) return text;
    // Returning here also keeps back() below from being called on an empty string.
    if (colon == 0) return {};
    text.resize(colon);
    if (text.back() == ']') {
        text.pop_back();
        text.erase(0, 1);
    }
    return text;
}

}  // namespace

void split_lines(std::u16string_view text, std::vector<std::u16string_view>& out)
{
    split(text, u'\n', out);
}

void split_words(std::u16string_view text, std::vector<std::u16string_view>& out)
{
    split(text, u' ', out);
}

std::string cons_reply_json(std::u16string reply)
{
    while (!reply.empty() && ascii_space(reply.back())) reply.pop_back();
    std::vector<std::u16string_view> lines;
    split_lines(reply, lines);
    std::string json = "[";
    for (const std::u16string_view line : lines) {
        std::vector<std::u16string_view> words;
        split_words(line, words);
        // This check makes the indices 0 to 4 below valid.
        if (words.size() != 5) continue;
        // The size tells whether an object was already written; a line index would misplace commas
        // after skipped lines.
        if (json.size() > 1) json += ',';
        // The address comes back in the ANSI code page, so it goes through UTF-16 to reach UTF-8.
        json += "{\"t\":" + json_quote_w(words[0]) + ",\"d\":" + json_quote(cl::to_utf8(cl::to_wide(address_of(words[1])))) +
                ",\"p\":" + json_quote_w(words[2]) + ",\"rx\":" + json_quote_w(words[3]) +
                ",\"tx\":" + json_quote_w(words[4]) + "}";
    }
    return json + "]";
}

void driver_cons_json(std::string& out)
{
    // Clearing first means a failed command leaves an empty text, while a reply without usable
    // lines gives "[]".
    out.clear();
    std::u16string reply;
    if (cl::string_ioctl_command(get_driver_handle(), cl::text_command_ioctl, u"@cons -show:pgoRT -raw", reply,
                                 cl::text_reply_limit, false) != 0)
        return;
    out = cons_reply_json(std::move(reply));
}

}  // namespace web
