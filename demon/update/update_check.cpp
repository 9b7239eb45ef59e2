// update_check.cpp: the periodic update check and the update submenu's
// commands.
#include "demon/update/update_check.h"

#include "common/format/format.h"
#include "common/http_client/http_request.h"
#include "common/xml/xml_doc.h"
#include "demon/system/ini_typed.h"
#include "demon/system/version_text.h"
#include "demon/update/news.h"
#include "demon/update/settings_nodes.h"
#include "demon/update/version_node.h"
#include "platform/com/com.h"

namespace demon {

namespace {

// A stored time as a signed decimal number; false when it is absent or not
// a number (the check is then due).
bool parse_seconds(const std::u16string& text, int64_t& out)
{
    size_t at = 0;
    bool negative = false;
    if (at < text.size() && (text[at] == u'-' || text[at] == u'+')) negative = text[at++] == u'-';
    // An empty text and a lone sign both end here as not a number.
    if (at == text.size()) return false;
    int64_t value = 0;
    for (; at < text.size(); ++at) {
        const char16_t c = text[at];
        // The limit is tested before multiplying, so value * 10 + 9 still fits in an int64_t. A
        // number too long for that is rejected rather than wrapped.
        if (c < u'0' || c > u'9' || value > (INT64_MAX - 9) / 10) return false;
        value = value * 10 + (c - u'0');
    }
    out = negative ? -value : value;
    return true;
}

}  // namespace

update_service::update_service(const update_env& env)
    : env(env), own(version_to_int(env.own_version, 2, 5)), upgrade(env)
{
}

update_service::~update_service()
{
    // The job is cancelled first so that no timer run can add a check while the running ones are
    // being joined.
    cancel();
    wait_checks();
}

void update_service::arm(cl::base_timer* timer)
{
    cl::add_timer(timer, &job, [this] { update_check_timer(false); }, update_check_period_ms, 0, true);
}

void update_service::cancel() { cl::cancel_timer(&job, true); }

void update_service::wait_checks() { checks.join_all(); }

std::u16string update_service::read(std::u16string_view key)
{
    std::u16string value;
    env.user_ini->get_string_fresh(update_section, key, value);
    return value;
}

void update_service::write(std::u16string_view key, std::u16string_view value)
{
    env.user_ini->put_string(update_section, key, value, true);
}

void update_service::update_check_timer(bool force)
{
    // Both sides go through version_to_int with the same arguments, which makes them comparable
    // with each other and with own.
    if (version_to_int(read(u"updated_num"), 2, 5) < own) write(u"updated_num", env.own_version);
    int64_t stored = 0;
    // A check stored at 1000000 is due again from 1259200 on. A missing or unreadable time makes
    // it due at once.
    const bool known = parse_seconds(read(u"last_update_check"), stored);
    // Signed: a time in the future keeps the check off until it has passed.
    const bool due = !known || env.now() - stored >= update_check_interval_s;
    if (force || due) checks.start([this, force] { new_version_check_thread(force); });
}

void update_service::new_version_check_thread(bool force)
{
    com::co_initialize_ex(nullptr, com::coinit_apartmentthreaded);
    // Declared before the request and the XML document, so it is destroyed after them and COM
    // stays initialized while they are released. It also covers every early return below.
    struct com_scope {
        ~com_scope() { com::co_uninitialize(); }
    } scope;
    // Leaving here does not touch last_update_check, so a later timer run tries again instead of
    // waiting out the three days. The same holds for a failed request, an unreadable document and
    // a release without a number.
    if (!force && (env.fullscreen() || env.user_idle())) return;

    cl::http_request request;
    const int32_t status = request.execute(update_origin() + u"/ml/versions.xml");
    if (request.response.empty() || status < 200 || status >= 300) return;
    cl::xml_doc doc;
    if (!doc.load_xml(request.response, false)) return;

    apply_meta_dump(env, doc);
    apply_settings_ini(env, doc);

    cl::xml_node_ptr product = product_node(doc);
    if (!product) return;
    if (ini_get_bool_fresh(*env.user_ini, update_section, u"check_for_news", true)) check_news(env, product);

    version_info newest = read_version_node(cl::xml_doc::child_node(product, "release"));
    if (newest.number == 0) return;
    bool beta = false;
    if (ini_get_bool_fresh(*env.user_ini, update_section, u"update_beta", false)) {
        version_info b = read_version_node(cl::xml_doc::child_node(product, "beta"));
        // The beta replaces the release only when its number is strictly higher; on a tie the
        // release is announced.
        if (b.number > newest.number) {
            newest = std::move(b);
            beta = true;
        }
    }
    // Stored before anything is announced, because the toast's action and the skip command copy
    // this value into updated_num.
    write(u"update_available_num", newest.text);
    write(u"last_update_check", cl::format(u"%?", env.now()));

    // updated_num is the highest version already taken as seen, not just the installed one, so a
    // skipped version is not announced again.
    const uint32_t have = version_to_int(read(u"updated_num"), 2, 5);
    if (newest.number > have) {
        // An OEM installation announces a new version only when the user asked for the check.
        if (!force && env.oem) return;
        const std::u16string message = env.text("new_version_available") + u" " + newest.text;
        env.toast(env.full_title, message, result_link(beta), [this, beta] { show_update_result(beta); });
        // The window is modal and runs on this check's thread, so the check ends only after it
        // closes. A beta gets the toast alone.
        if (!beta) upgrade.show_upgrade_window();
    } else if (force) {
        env.balloon(env.text("no_new_version_available"), u"");
    }
}

std::u16string update_service::result_link(bool beta)
{
    return env.text(beta ? "beta_url" : "speed_updateurl") + (beta ? u"&upd=b" : u"&upd=r");
}

void update_service::show_update_result(bool beta)
{
    write(u"updated_num", read(u"update_available_num"));
    upgrade.show_upgrade_window();
    env.open_browser(result_link(beta));
}

void update_service::menu_check_update_now()
{
    cancel();
    update_check_timer(true);
}

// Marks the last announced version as seen; the next announcement needs a higher number.
void update_service::menu_skip_update_version() { write(u"updated_num", read(u"update_available_num")); }

void update_service::toggle_update_beta() { toggle_update_flag(env, u"update_beta", false); }

}  // namespace demon
