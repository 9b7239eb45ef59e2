// cons_reply.cpp: the connection groups and their JSON, and the usage graph
// fetched from the local web server into the pub folder.
#include "demon/automation/cons_reply.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/file/file_hnd.h"
#include "common/format/tformat.h"
#include "common/http_client/http_request.h"
#include "common/json/json.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "demon/main/driver_link.h"
#include "demon/main/status_windows.h"
#include "demon/main/tray_state.h"
#include "demon/pages/html_pages.h"

namespace demon {

namespace {

// Turns the driver's connection list into JSON and fetches data from the local web server. For the
// list, cons_reply_json sends the driver command, group_connections merges lines with the same
// first, second and fifth word, and connections_json relates the sums to the scales of the first
// status record. For the web side, local_web_get makes the request and refresh_usage_graph stores
// the reply as a picture file.
constexpr std::array<std::u16string_view, 7> priority_classes = {u"lowest", u"lower",  u"low",   u"default",
                                                                  u"normal", u"higher", u"high"};

bool blank(char16_t u) { return u == u' ' || u == u'\t' || u == u'\r' || u == u'\n'; }

// The pieces of a line between blanks; none is empty.
std::vector<std::u16string_view> words_of(std::u16string_view line)
{
    // The pieces are views into line, so they must not outlive the text behind it.
    std::vector<std::u16string_view> words;
    size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && blank(line[at])) ++at;
        const size_t start = at;
        while (at < line.size() && !blank(line[at])) ++at;
        if (at > start) words.push_back(line.substr(start, at - start));
    }
    return words;
}

// (sum × 100 + scale − 1) / scale, 0 for a zero scale.
int64_t share(int32_t sum, int32_t scale)
{
    if (scale == 0) return 0;
    // Rounds up, so small traffic still shows: 1 of 1000 gives (100 + 999) / 1000 = 1. The product
    // is formed in 64 bits because sum × 100 can exceed 32.
    return (int64_t(sum) * 100 + scale - 1) / scale;
}

}  // namespace

connection_groups group_connections(std::u16string_view reply)
{
    connection_groups groups;
    size_t start = 0;
    // With no newline left, end is the size and start becomes size + 1, which ends the loop. After
    // a final newline one empty line is still looked at and dropped by the word count.
    while (start <= reply.size()) {
        size_t end = reply.find(u'\n', start);
        if (end == std::u16string_view::npos) end = reply.size();
        const std::vector<std::u16string_view> w = words_of(reply.substr(start, end - start));
        start = end + 1;
        if (w.size() != 5) continue;
        std::u16string_view class_name = w[4];
        // The star is removed only for the check against the known classes. The key below keeps
        // it, so "high" and "high*" form separate groups.
        if (class_name.ends_with(u'*')) class_name.remove_suffix(1);
        if (std::find(priority_classes.begin(), priority_classes.end(), class_name) == priority_classes.end())
            continue;
        // Transmit comes before receive in the line, but connection_group takes receive first.
        const int32_t transmit = cl::str_to_int(std::u16string(w[2]), false);
        const int32_t receive = cl::str_to_int(std::u16string(w[3]), false);
        // The words are copied because the reply may be a temporary that is gone once the groups
        // are returned.
        const connection_key key{std::u16string(w[0]), std::u16string(w[1]), std::u16string(w[4])};
        // The first line of a group counts as 0 further ones, so three equal lines end with
        // further at 2.
        auto [it, made] = groups.try_emplace(key, connection_group{receive, transmit, 0});
        if (!made) {
            // The sums wrap at 32 bits, as the driver's counters do.
            it->second.receive_sum = int32_t(uint32_t(it->second.receive_sum) + uint32_t(receive));
            it->second.transmit_sum = int32_t(uint32_t(it->second.transmit_sum) + uint32_t(transmit));
            ++it->second.further;
        }
    }
    return groups;
}

std::string connections_json(const connection_groups& groups, int32_t rx_scale, int32_t tx_scale)
{
    std::string out = "[\n";
    for (const auto& [key, group] : groups) {
        std::u16string program = std::get<0>(key);
        std::replace(program.begin(), program.end(), u'/', u' ');
        // The busier direction decides: shares of 30 for receive and 50 for transmit give 50.
        // Anything above 100 is capped.
        const int64_t s = std::min<int64_t>(100, std::max(share(group.receive_sum, rx_scale),
                                                          share(group.transmit_sum, tx_scale)));
        out += "{\"p\":\"" + cl::json_escape_w(program) + "\",\"t\":\"" + cl::json_escape_w(std::get<1>(key)) +
               "\",\"s\":" + std::to_string(s) + ",\"n\":" + std::to_string(group.further) + ",\"c\":\"" +
               cl::json_escape_w(std::get<2>(key)) + "\"},\n";
    }
    // Each entry ends with a comma, so the closing null keeps the array valid JSON. Readers have
    // to skip it; without groups it is the only element.
    return out + "null]";
}

std::string cons_reply_json()
{
    const connection_groups groups = group_connections(driver_command(u"@cons -show:g7c -cpsr -raw"));
    // Zeroed first, so if no record is filled in, both scales are 0 and every share comes out as
    // 0.
    web::stat_info record{};
    status_record_by_index(0, record);
    return connections_json(groups, record.rx_scale, record.tx_scale);
}

int32_t local_web_get(const std::u16string& url, std::u16string_view what, std::string& body)
{
    body.clear();
    cl::http_request request;
    const int32_t status = request.execute(url);
    // Only a status from 200 to 399 hands over a body. From 400 up the failure is traced under the
    // label what; lower values just leave body empty.
    if (status >= 200 && status < 400)
        body = std::move(request.response);
    else if (status >= 400)
        cl::trace_format(&cl::msg_tracer, "Error %? requesting %?\n", status, what);
    return status;
}

void refresh_usage_graph(bool full)
{
    std::u16string url = local_web_url(tray().global_ini) + u"/korvalune/util?f=bgraph";
    if (full) url += u"&d=full";
    std::string body;
    local_web_get(url, u"usage.bmp", body);
    cl::file_hnd file;
    // The file is opened after the request has finished, so the old picture stays in place during
    // the wait. Opening truncates it, and an empty reply leaves an empty file.
    if (!file.open(tray().data_dir + u"pub\\images\\usage.bmp", cl::open_write | cl::open_create | cl::open_truncate, cl::share_read)) {
        cl::trace_write(&cl::msg_tracer, "Unable to create usage.bmp\n");
        return;
    }
    if (!body.empty()) file.write(body.data(), int64_t(body.size()));
    file.close();
}

}  // namespace demon
