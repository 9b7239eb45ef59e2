// notranslate.cpp: finding span tags and removing those of translate="no"
// spans, pairing end tags with start tags like brackets.
#include "common/lang/notranslate.h"

#if !KORVALUNE_KERNEL

#include <optional>

namespace cl {

namespace {

constexpr std::u16string_view start_open = u"<span";
constexpr std::u16string_view end_tag = u"</span>";

// What ECMAScript's '.' does not match here.
bool is_line_end(char16_t u) { return u == u'\n' || u == u'\r'; }
bool is_blank(char16_t u) { return (u >= 9 && u <= 13) || u == u' '; }

void find_start_tags(std::u16string_view text, std::vector<std::pair<size_t, std::u16string>>& matches)
{
    size_t p = 0;
    while ((p = text.find(start_open, p)) != std::u16string_view::npos) {
        // The shortest ".*?>": the first '>' unless a line end comes first.
        size_t q = p + start_open.size();
        while (q < text.size() && text[q] != u'>' && !is_line_end(text[q]))
            ++q;
        if (q < text.size() && text[q] == u'>') {
            matches.emplace_back(p, std::u16string(text.substr(p, q + 1 - p)));
            p = q + 1;
        } else {
            // Every "<span" before this line end fails the same way.
            p = q < text.size() ? q + 1 : text.size();
        }
    }
}

// Does text at pos hold translate\s*?=\s*?"no" ? The end of it in end.
bool translate_no_at(std::u16string_view text, size_t pos, size_t& end)
{
    constexpr std::u16string_view word = u"translate";
    if (text.substr(pos, word.size()) != word) return false;
    pos += word.size();
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    if (pos >= text.size() || text[pos] != u'=') return false;
    ++pos;
    while (pos < text.size() && is_blank(text[pos]))
        ++pos;
    constexpr std::u16string_view no = u"\"no\"";
    if (text.substr(pos, no.size()) != no) return false;
    end = pos + no.size();
    return true;
}

struct span_record {
    size_t start;
    std::u16string start_text;
    std::optional<size_t> end;
    bool notranslate;
};

}  // namespace

bool rxfind(std::u16string_view text, span_expression expression,
            std::vector<std::pair<size_t, std::u16string>>& matches)
{
    matches.clear();
    if (expression == span_expression::span_start_tag) {
        find_start_tags(text, matches);
    } else {
        for (size_t p = 0; (p = text.find(end_tag, p)) != std::u16string_view::npos; p += end_tag.size())
            matches.emplace_back(p, std::u16string(end_tag));
    }
    return !matches.empty();
}

bool is_notranslate_span(std::u16string_view tag)
{
    if (tag.size() < start_open.size() + 1 || tag.substr(0, start_open.size()) != start_open || tag.back() != u'>')
        return false;
    const size_t last = tag.size() - 1;
    // ".*?" before the blank may not cross a line end; the blank may be one.
    for (size_t i = start_open.size(); i < last; ++i) {
        size_t end = 0;
        if (is_blank(tag[i]) && translate_no_at(tag, i + 1, end) && end <= last) {
            bool rest_on_one_line = true;
            for (size_t k = end; k < last; ++k)
                if (is_line_end(tag[k])) rest_on_one_line = false;
            if (rest_on_one_line) return true;
        }
        if (is_line_end(tag[i])) break;
    }
    return false;
}

void strip_notranslate_tags(std::u16string& text)
{
    std::vector<std::pair<size_t, std::u16string>> starts, ends;
    if (!rxfind(text, span_expression::span_start_tag, starts)) return;
    if (!rxfind(text, span_expression::span_end_tag, ends)) return;
    std::vector<span_record> spans;
    spans.reserve(starts.size());
    for (auto& [pos, tag] : starts)
        spans.push_back({pos, tag, std::nullopt, is_notranslate_span(tag)});
    // Each end tag closes the innermost open span before it.
    for (const auto& e : ends) {
        for (size_t k = spans.size(); k-- > 0;) {
            if (!spans[k].end && spans[k].start < e.first) {
                // "<span </span>": the end tag is the last part of the start
                // tag itself and goes when the start tag goes.
                if (e.first < spans[k].start + spans[k].start_text.size()) break;
                spans[k].end = e.first;
                break;
            }
        }
    }
    for (size_t k = 0; k < spans.size(); ++k) {
        const span_record& s = spans[k];
        if (!s.notranslate) continue;
        const size_t start_length = s.start_text.size();
        text.erase(s.start, start_length);
        size_t end_length = 0;
        if (s.end) {
            end_length = end_tag.size();
            text.erase(*s.end - start_length, end_length);
        }
        for (size_t m = k + 1; m < spans.size(); ++m) {
            auto shift = [&](size_t& pos) {
                pos -= start_length;
                if (s.end && pos + start_length > *s.end) pos -= end_length;
            };
            shift(spans[m].start);
            if (spans[m].end) shift(*spans[m].end);
        }
    }
}

}  // namespace cl

#endif  // !KORVALUNE_KERNEL
