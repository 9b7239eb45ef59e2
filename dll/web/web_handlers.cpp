// web_handlers.cpp: "/kez" relays one text command to the driver, "/ini"
// reads and writes keys of the four ini files, "/stats/" serves the status
// paths.
#include "dll/web/web_handlers.h"

#include <algorithm>

#include "common/drvcall/text_command.h"
#include "common/text/utf8.h"
#include "dll/web/driver_cons_json.h"
#include "dll/web/driver_link.h"
#include "dll/web/json_text.h"
#include "dll/web/program_icons.h"
#include "dll/web/tracert.h"
#include "dll/web/util_handler.h"
#include "dll/web/web_server.h"

namespace web {

namespace {

// Serves three request paths by filling the body of the request object and returning true; false
// means the request was not understood and stays unanswered. The driver relay passes the query on
// as one command line, the ini handler picks a file by letter and then acts on cmd, and the status
// handler chooses by path. Failures inside an understood request, such as a driver that does not
// answer or a refused ini text, are reported in the body with true.
cl::cached_ini* ini_by_letter(char letter)
{
    web_globals& g = globals();
    switch (letter) {
    case 'g': return &g.global_ini;
    case 'd': return &g.data_ini;
    case 'u': return &g.user_ini;
    case 's': return &g.settings_ini;
    default: return nullptr;
    }
}

// The position of an entry is kept, which ini_handler relies on to pair two such arrays.
std::string json_array(const std::vector<std::u16string>& items)
{
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += json_quote_w(items[i]);
    }
    return out + "]";
}

}  // namespace

bool flag_param(const cl::mini_http_server::req_params& params, const std::string& name)
{
    return params.get(name) == "1";
}

std::string stats_ping(const std::string& destination, uint32_t timeout_ms, bool reset)
{
    return tracert_request(destination, timeout_ms, reset);
}

// Answers true even if the driver fails, with a fixed text as the body, so a client has to look at
// the body to notice it. Only an empty query is left unanswered.
bool driver_command_handler(cl::mini_http_server::req_params& params)
{
    if (params.query.empty()) return false;
    // The whole query is one parameter name: the command line.
    const std::u16string command = cl::from_utf8(params.query.begin()->first);
    std::u16string reply;
    const uint32_t result = cl::string_ioctl_command(get_driver_handle(), cl::text_command_ioctl, command, reply,
                                                     cl::text_reply_limit, false);
    // Any result other than 0 is a failure, and the reply text is then not used.
    params.body = result != 0 ? std::string("Unable to open driver") : cl::to_utf8(reply);
    return true;
}

bool ini_handler(cl::mini_http_server::req_params& params)
{
    if (params.query.empty()) return false;
    const std::string f = params.get("f"), cmd = params.get("cmd");
    const std::u16string key = cl::from_utf8(params.get("k")), value = cl::from_utf8(params.get("v")),
                         section = cl::from_utf8(params.get("s"));
    if (cmd.empty() || f.empty()) return false;
    // flush works on the whole file and needs no section; the other commands do. f is needed even
    // for flush, since it says which file is meant.
    if (section.empty() && cmd != "flush") return false;
    // Just the first character of f is looked at, so "g" and "global" choose the same file.
    cl::cached_ini* ini = ini_by_letter(f.front());
    if (!ini) return false;
    if (cmd == "get") {
        if (key.empty()) return false;
        std::u16string out;
        ini->get_string_fresh(section, key, out);
        params.body = cl::to_utf8(out);
    } else if (cmd == "set") {
        // Changes the ini object without flushing it, unlike the param command of "/util". A
        // client that wants the file written at once sends cmd=flush after its last set or del,
        // which lets several changes share one write.
        params.body = ini->put_string(section, key, value, true) ? "ok" : ini_text_refused;
    } else if (cmd == "del") {
        // Without this test a del that forgot its key would reach the ini object with an empty
        // name.
        if (key.empty()) return false;
        params.body = ini->delete_key(section, key) ? "ok" : ini_text_refused;
    } else if (cmd == "flush") {
        ini->flush();
        params.body = "ok";
    } else if (cmd == "query_section") {
        // Fresh, as "get" is: a file changed on disk is read again first.
        cl::ini_key_values pairs;
        ini->get_section_entries_fresh(section, pairs);
        std::vector<std::u16string> keys, values;
        // Splits the pairs into two arrays of equal length, where equal positions belong together:
        // a=1 and b=2 become {"k":["a","b"],"v":["1","2"]}. The texts are moved because pairs is
        // not used again.
        for (auto& [k, v] : pairs) {
            keys.push_back(std::move(k));
            values.push_back(std::move(v));
        }
        params.body = "{\"k\":" + json_array(keys) + ",\"v\":" + json_array(values) + "}";
    } else {
        return false;
    }
    return true;
}

// Matches the full path; an unknown one under "/stats/" returns false with the request unchanged.
bool stats_handler(cl::mini_http_server::req_params& params)
{
    const std::u16string& path = params.path;
    if (path == u"/stats/ping") {
        params.content_type = "text/javascript";
        // An empty destination gets a JSON error without starting a trace. The timeout is 1500
        // when left out, and a negative one is raised to 0 first, because -1 cast to unsigned
        // would become 4294967295.
        const std::string dest = params.get("dest");
        if (dest.empty())
            params.body = "{\"error\":\"missing ping destination\"}";
        else
            params.body = stats_ping(dest, uint32_t(std::max(0, param_int(params.get("timeout", "1500")))),
                                     flag_param(params, "reset"));
        return true;
    }
    if (path == u"/stats/ping_dests") {
        params.content_type = "text/javascript";
        // The list comes from tcpview_json when the page asks for it, and also when there is no
        // driver handle, as the driver's connections cannot be read then.
        if (flag_param(params, "tcpview") || get_driver_handle() == win::invalid_handle_value)
            tcpview_json(params.body);
        else
            driver_cons_json(params.body);
        return true;
    }
    if (path == u"/stats/icon") {
        // Passes content type and body by reference, so the icon code sets both and no type is
        // chosen here.
        get_exe_icon(cl::from_utf8(params.get("exe")), flag_param(params, "small"), params.content_type, params.body);
        return true;
    }
    return false;
}

}  // namespace web
