// http_proxy.cpp: the session of the second attempt, set up from the user's
// proxy settings or the proxy that a script gives for the URL, and the
// caller's check of a secure server's certificate.
#include "common/errtext/error_text.h"
#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "platform/win32/sync/win_error.h"

namespace cl {
namespace {

// Frees what WinHTTP allocated for the user's settings and the proxy answer,
// on every way out.
struct proxy_strings {
    winhttp::current_user_ie_proxy_config config;
    winhttp::proxy_info info;
    // The strings live until open_proxy or an early return leaves its scope, so a pointer into
    // them, such as options.auto_config_url, must not be kept longer than that call.
    ~proxy_strings()
    {
        winhttp::global_free(config.auto_config_url);
        winhttp::global_free(config.proxy);
        winhttp::global_free(config.proxy_bypass);
        winhttp::global_free(info.proxy);
        winhttp::global_free(info.proxy_bypass);
    }
};

// Gives a null string field a printable value. The result may be a literal, so it is only for
// reading and copying, never for freeing.
const char16_t* or_empty(const char16_t* p)
{
    return p ? p : u"";
}

}  // namespace

// On true, session is open with its status callback attached, which send_request needs in order to
// wait for the close. On false, session is null and the thread's last error holds the cause, which
// exchange reads.
bool http_request::open_proxy(const std::u16string& url)
{
    proxy_strings strings;
    winhttp::current_user_ie_proxy_config& config = strings.config;
    if (winhttp::get_ie_proxy_config_for_current_user(&config)) {
        format_append(log,
                      u"IE proxy config: AutoDetect = %?, AutoConfigUrl = \"%?\", Proxy = \"%?\", "
                      u"ProxyBypass = \"%?\".\n",
                      int32_t(config.auto_detect), config.auto_config_url, config.proxy, config.proxy_bypass);
    } else {
        // Without readable settings all fields count as unset, so the code below goes on to
        // auto-detection.
        config = winhttp::current_user_ie_proxy_config{};
    }

    // A proxy named by the user comes before a script address and before discovery: neither of
    // those is tried once it is set.
    if (config.proxy && *config.proxy) {
        session = winhttp::open(user_agent.c_str(), winhttp::access_type_named_proxy, config.proxy,
                                config.proxy_bypass, 0);
        return session && attach_session();
    }
    // A script can only be asked for through an open session, so this one starts with the default
    // access type and receives the proxy found further down.
    session = winhttp::open(user_agent.c_str(), winhttp::access_type_default_proxy, nullptr, nullptr, 0);
    if (!session || !attach_session())
        return false;

    winhttp::autoproxy_options options;
    if (config.auto_config_url && *config.auto_config_url) {
        format_append(log, u"Requesting proxy configuration from \"%?\".\n", config.auto_config_url);
        options.flags = winhttp::autoproxy_config_url;
        options.auto_config_url = config.auto_config_url;
    } else {
        log += u"Using Web Proxy Auto-Discovery (WPAD) protocol to try to discover proxy settings.\n";
        options.flags = winhttp::autoproxy_auto_detect;
        options.auto_detect_flags = winhttp::auto_detect_type_dhcp | winhttp::auto_detect_type_dns_a;
    }

    // The failure paths remove the callback before closing, so that no
    // closing notification has to be awaited.
    auto give_up = [this](uint32_t error) {
        winhttp::set_status_callback(session, nullptr, 0, 0);
        winhttp::close_handle(session);
        session = nullptr;
        // Set last, because the two clean-up calls may overwrite the thread's error.
        win::set_last_error(error);
        return false;
    };
    winhttp::proxy_info& info = strings.info;
    // The full URL is passed because a proxy script may choose by host or path. When no script can
    // be found or run, the attempt fails here; it does not fall back to a direct connection.
    if (!winhttp::get_proxy_for_url(session, url.c_str(), &options, &info))
        return give_up(win::get_last_error());
    format_append(log, u"Proxy configuration retrieved: AccessType = %?, Proxy = \"%?\", ProxyBypass = \"%?\".\n",
                  info.access_type == winhttp::access_type_no_proxy ? u"Internet accessed through a direct connection"
                                                                    : u"Internet accessed using a proxy",
                  or_empty(info.proxy), or_empty(info.proxy_bypass));
    // Applied before send_request connects, so that the requests opened under this session take
    // over the proxy.
    if (!winhttp::set_option(session, winhttp::option_proxy, &info, sizeof info)) {
        const uint32_t error = win::get_last_error();
        format_append(log, u"Failed to apply proxy settings: %?, %?\n", error,
                      system_error_text(error, error_kind_winhttp));
        return give_up(error);
    }
    return true;
}

// Without a cert_check callback the check passes. A certificate that cannot be queried counts as
// refused, and send_request then reports a secure failure.
bool http_request::do_cert_check(winhttp::hinternet request)
{
    if (!cert_check)
        return true;
    winhttp::certificate_info info;
    uint32_t size = sizeof info;
    if (!winhttp::query_option(request, winhttp::option_security_certificate_struct, &info, &size))
        return false;
    // The subject is copied before its buffer is freed, since the callback runs after the frees.
    std::u16string subject = or_empty(info.subject_info);
    winhttp::local_free(info.subject_info);
    winhttp::local_free(info.issuer_info);
    winhttp::global_free(info.protocol_name);
    winhttp::global_free(info.signature_algorithm_name);
    winhttp::global_free(info.encryption_algorithm_name);
    return cert_check(subject);
}

}  // namespace cl
