// winhttp_proxy.cpp: the current user's proxy settings (kept in the user's
// registry as the platform keeps them) and the proxy answer for a URL: an
// auto-configuration script is fetched and its constant answer read; proxy
// auto-discovery reaches no network here and always fails.
#include "platform/http/client/winhttp_internal.h"

#include <cctype>
#include <cstring>

#include <curl/curl.h>

#include "platform/win32/registry/registry.h"
#include "platform/win32/sync/win_error.h"

namespace winhttp {
namespace {

// Reads the current user's proxy settings from the registry, and answers which proxy serves a URL
// by downloading an auto-configuration script and reading its text without running it. For a URL,
// control goes from the handle and argument checks to fetch_script, which gathers the body through
// collect, and then to script_answer, which fills the caller's result. The two public functions
// share only small helpers and keep no state between calls. Both report failure as false plus a
// last-error code, and set that code to 0 on success.
constexpr const char16_t* internet_settings_key =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// A script of more than this many bytes is refused as a bad script.
constexpr size_t max_script_size = 1 << 20;

bool fail(uint32_t code)
{
    win::set_last_error(code);
    return false;
}

// Asks for the size first, then for the data. On false, out keeps its old value, so callers test
// the result before they use the text.
bool read_string(win::hkey key, const char16_t* name, std::u16string& out)
{
    uint32_t type = 0, size = 0;
    if (win::reg_query_value_ex_w(key, name, nullptr, &type, nullptr, &size) != 0 ||
        (type != win::reg_sz && type != win::reg_expand_sz))
        return false;
    std::u16string buffer(size / 2 + 1, u'\0');
    if (win::reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()), &size) != 0)
        return false;
    buffer.resize(size / 2);
    // The stored size may count the terminating zero: "a:80" kept with its terminator is 10 bytes,
    // so 5 units remain after the resize and one is dropped here.
    while (!buffer.empty() && buffer.back() == 0)
        buffer.pop_back();
    out = buffer;
    return true;
}

// A missing value, another type or data larger than 4 bytes reads as 0, so callers can't tell
// these from a stored 0.
uint32_t read_dword(win::hkey key, const char16_t* name)
{
    uint32_t type = 0, value = 0, size = 4;
    if (win::reg_query_value_ex_w(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(&value), &size) != 0 ||
        type != win::reg_dword)
        return 0;
    return value;
}

size_t collect(char* data, size_t size, size_t count, void* user)
{
    auto& out = *static_cast<std::string*>(user);
    // Checked before appending, so the script never grows past the limit; exactly 1048576 bytes
    // still pass. A short count makes libcurl fail the transfer, which get_proxy_for_url reports
    // as a failed download.
    if (out.size() + size * count > max_script_size)
        return 0;   // ends the transfer
    out.append(data, size * count);
    return size * count;
}

bool fetch_script(const std::string& url, std::string& script)
{
    CURL* c = curl_easy_init();
    if (!c)
        return false;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, 10000L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &script);
    CURLcode result = curl_easy_perform(c);
    long status = 0;
    // The status belongs to the handle, so it is read before the cleanup frees it.
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(c);
    // An HTTP error page still ends with CURLE_OK, so the status is checked as well. Redirects are
    // not followed, and a 3xx answer counts as failure.
    return result == CURLE_OK && status >= 200 && status < 300;
}

// The answer of a script whose FindProxyForURL returns one string literal:
// "DIRECT" or "PROXY h:p; PROXY h2:p2; DIRECT". The proxies become a WinHTTP
// proxy list; false for any other script.
bool script_answer(const std::string& script, proxy_info& info)
{
    size_t at = script.find("FindProxyForURL");
    if (at == std::string::npos)
        return false;
    at = script.find("return", at);
    if (at == std::string::npos)
        return false;
    at += 6;
    while (at < script.size() && std::isspace(static_cast<unsigned char>(script[at])))
        ++at;
    if (at >= script.size() || (script[at] != '"' && script[at] != '\''))
        return false;
    const char quote = script[at];
    size_t end = script.find(quote, at + 1);
    if (end == std::string::npos)
        return false;
    std::string answer = script.substr(at + 1, end - at - 1);
    std::string proxies;
    size_t i = 0;
    // For "PROXY a:1; DIRECT" (17 characters) the first item ends at 9 and i becomes 10; the
    // second ends at 17 and i becomes 18, which stops the loop.
    while (i <= answer.size()) {
        size_t semi = answer.find(';', i);
        if (semi == std::string::npos)
            semi = answer.size();
        std::string item = answer.substr(i, semi - i);
        i = semi + 1;
        size_t b = item.find_first_not_of(" \t");
        if (b == std::string::npos)
            continue;
        item = item.substr(b, item.find_last_not_of(" \t") - b + 1);
        if (item == "DIRECT") {
            if (proxies.empty())
                break;   // DIRECT first: no proxy at all
            // A DIRECT after a proxy adds nothing to the list, while the proxies around it are
            // kept.
            continue;
        }
        // Both prefixes are six characters long, so one substr(6) serves either. The match is
        // case-sensitive, and one item of another kind, such as SOCKS, rejects the whole answer.
        if (item.compare(0, 6, "PROXY ") != 0 && item.compare(0, 6, "HTTPS ") != 0)
            return false;
        std::string hostport = item.substr(6);
        hostport.erase(0, hostport.find_first_not_of(" \t"));
        if (hostport.empty())
            return false;
        if (!proxies.empty())
            proxies += ';';
        proxies += hostport;
    }
    // Written only once the whole answer has parsed, so a rejected script leaves the caller's info
    // untouched.
    info = proxy_info{};
    if (proxies.empty()) {
        info.access_type = access_type_no_proxy;
    } else {
        info.access_type = access_type_named_proxy;
        info.proxy = allocate_string(from_latin1(proxies));
    }
    return true;
}

}  // namespace

bool get_ie_proxy_config_for_current_user(current_user_ie_proxy_config* config)
{
    if (!config)
        return fail(error_invalid_parameter);
    win::hkey key = nullptr;
    const int32_t st = win::reg_open_key_ex_w(win::hkey_current_user, internet_settings_key, 0, win::key_read, &key);
    *config = current_user_ie_proxy_config{};
    if (st == 2) {   // no settings stored: a user who has never set a proxy
        win::set_last_error(0);
        return true;
    }
    if (st != 0)
        return fail(uint32_t(st));
    std::u16string text;
    config->auto_detect = read_dword(key, u"AutoDetect") != 0;
    if (read_string(key, u"AutoConfigURL", text) && !text.empty())
        config->auto_config_url = allocate_string(text);
    // ProxyServer can stay stored while the proxy is switched off, so ProxyEnable decides. The
    // bypass list is read only when there is a proxy for it to apply to.
    if (read_dword(key, u"ProxyEnable") != 0 && read_string(key, u"ProxyServer", text) && !text.empty()) {
        config->proxy = allocate_string(text);
        if (read_string(key, u"ProxyOverride", text) && !text.empty())
            config->proxy_bypass = allocate_string(text);
    }
    win::reg_close_key(key);
    win::set_last_error(0);
    return true;
}

bool get_proxy_for_url(hinternet session, const char16_t* url, const autoproxy_options* options,
                       proxy_info* info)
{
    auto object = find_handle(session);
    if (!object)
        return fail(error_invalid_handle);
    if (object->kind != handle_kind::session)
        return fail(error_winhttp_incorrect_handle_type);
    if (!url || !*url || !options || !info)
        return fail(error_invalid_parameter);
    // The script takes precedence when both flags are set, and its failure is returned without
    // trying auto-detection. The URL is only checked for being non-empty, since a constant answer
    // is the same for every URL.
    if (options->flags & autoproxy_config_url) {
        if (!options->auto_config_url)
            return fail(error_invalid_parameter);
        std::string script;
        if (!fetch_script(to_latin1(options->auto_config_url), script))
            return fail(error_winhttp_unable_to_download_script);
        if (!script_answer(script, *info))
            return fail(error_winhttp_bad_auto_proxy_script);
        win::set_last_error(0);
        return true;
    }
    if (options->flags & autoproxy_auto_detect)
        return fail(error_winhttp_autodetection_failed);
    return fail(error_invalid_parameter);
}

}  // namespace winhttp
