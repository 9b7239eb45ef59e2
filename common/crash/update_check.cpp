// update_check.cpp: the versions list fetched over HTTPS, the plain-text XML
// lookup and the version numbers.
#include "common/crash/update_check.h"

#include "common/crash/maker_hosts.h"
#include "common/http_client/http_request.h"
#include "common/strutil/edit.h"
#include "common/text/number_scan.h"
#include "common/text/utf8.h"

namespace cl {

// Decides whether a newer release or beta than the running application is published.
// crash_set_app_info has to store the name and numbers first, since check_for_update gives up on
// an empty name; it then fetches the versions list from the update server and hands the text to
// newer_published_version. That one finds the release and beta entries by plain text search and
// compares their numbers with the stored ones. The host names and the application info live in
// function-local statics, built on first use and shared by their callers.
maker_hosts& maker_host_names()
{
    static maker_hosts hosts;
    return hosts;
}

app_info& crash_app_info()
{
    static app_info info;
    return info;
}

void crash_set_app_info(std::u16string_view name, uint32_t version, uint32_t build)
{
    app_info& info = crash_app_info();
    // The lookup in the versions list is an exact text match, so the list has to carry the name in
    // lower case too.
    info.app_name = to_lower_w(name);
    info.app_version = version;
    info.app_build = build;
}

int32_t wstring_find_at(std::u16string_view text, std::u16string_view what, int32_t start)
{
    if (start < 0 || size_t(start) >= text.size())
        return -1;
    const size_t at = text.find(what, size_t(start));
    return at == std::u16string_view::npos ? -1 : int32_t(at);
}

xml_range simple_xml_find_element(std::u16string_view text, std::u16string_view name, xml_range range)
{
    if (range.start < 0)
        return {};
    // The searches run over the whole text, not just the range, so their hits are checked against
    // this end. The sum is 64-bit so that start plus length cannot overflow.
    const int64_t end = int64_t(range.start) + range.length;
    const std::u16string open = u"<" + std::u16string(name);
    const int32_t c = wstring_find_at(text, open, range.start);
    if (c < 0 || c >= end)
        return {};
    const int32_t after = c + int32_t(open.size());
    const std::u16string close = u"</" + std::u16string(name) + u">";
    int32_t t = wstring_find_at(text, close, after);
    if (t >= end)
        t = -1;
    int32_t s = wstring_find_at(text, u"/>", after);
    if (s >= end)
        s = -1;
    // The closing tag is preferred because a "/>" in the range may belong to a child. An element
    // found at 0 whose 4-unit closing tag starts at 7 gives {0, 11}, even with a "/>" at 5.
    if (t >= 0)
        return {c, t + int32_t(close.size()) - c};
    if (s >= 0)
        return {c, s + 2 - c};
    return {};
}

std::u16string simple_xml_value(std::u16string_view text, std::u16string_view path, std::u16string_view attribute)
{
    xml_range range{0, int32_t(text.size())};
    size_t from = 0;
    for (;;) {
        const size_t slash = path.find(u'/', from);
        // On the last step slash is npos, and substr cuts the huge count down to the rest of the
        // path. The range found here limits the next step's search.
        range = simple_xml_find_element(text, path.substr(from, slash - from), range);
        if (range.start < 0)
            return {};
        if (slash == std::u16string_view::npos)
            break;
        from = slash + 1;
    }
    int32_t bound = wstring_find_at(text, u"/>", range.start);
    if (bound < 0)
        bound = range.start + range.length;
    const int32_t a = wstring_find_at(text, attribute, range.start);
    if (a < 0 || a >= bound)
        return {};
    const int32_t q1 = wstring_find_at(text, u"\"", a);
    if (q1 < 0 || q1 >= bound)
        return {};
    const int32_t q2 = wstring_find_at(text, u"\"", q1 + 1);
    if (q2 < 0 || q2 >= bound)
        return {};
    // With the opening quote at 13 and the closing one at 19, the value is the 5 units from 14 on.
    // An empty value and a missing attribute look the same to the caller.
    return std::u16string(text.substr(size_t(q1) + 1, size_t(q2 - q1 - 1)));
}

uint32_t parse_version_number(std::u16string_view text)
{
    const size_t dot = text.find(u'.');
    if (dot == std::u16string_view::npos)
        return wsv_to_uint(text, false);
    uint32_t value = wsv_to_uint(text.substr(0, dot), false);
    const std::u16string_view rest = text.substr(dot + 1);
    // The shift counts characters, not the size of the number, so a leading zero after the dot
    // keeps its place.
    for (size_t k = 0; k < rest.size(); ++k)
        value *= 10;
    return value + wsv_to_uint(rest, false);
}

bool newer_published_version(std::u16string_view versions, int32_t& kind)
{
    const app_info& info = crash_app_info();
    const std::u16string base = u"versions/" + info.app_name;
    const uint32_t release = parse_version_number(simple_xml_value(versions, base + u"/release/x64", u"version"));
    // A newer release wins before the beta is even looked up. kind is written only when the answer
    // is true.
    if (release > info.app_version) {
        kind = 0;
        return true;
    }
    const uint32_t beta = parse_version_number(simple_xml_value(versions, base + u"/beta/x64", u"version"));
    const uint32_t beta_build = wsv_to_uint(simple_xml_value(versions, base + u"/beta/x64", u"build"), false);
    // The build decides only between equal versions: with 1310 build 100 running, beta 1310 build
    // 101 is offered, beta 1309 build 900 is not.
    if (beta > info.app_version || (beta == info.app_version && beta_build > info.app_build)) {
        kind = 1;
        return true;
    }
    return false;
}

bool check_for_update(int32_t& kind)
{
    if (crash_app_info().app_name.empty())
        return false;
    http_request request;
    request.method = u"GET";
    const int32_t status = request.execute(u"https://" + maker_host_names().update_server + u"/ml/versions.xml");
    if (status < 200 || status > 399)
        return false;
    return newer_published_version(from_utf8(request.response), kind);
}

}  // namespace cl
