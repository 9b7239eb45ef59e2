// settings_nodes.cpp: the meta-dump and settings.ini steps of the update
// check.
#include "demon/update/settings_nodes.h"

#include <vector>

#include "common/http_client/http_request.h"
#include "common/ini/ini_file.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "demon/system/ini_typed.h"
#include "demon/system/version_text.h"
#include "platform/win32/file/file.h"

namespace demon {

namespace {

// Carries settings from the versions document into the local ini files. The meta-dump step clears
// its old keys in global.ini, writes new ones if the element is complete and this program is new
// enough, and reloads the ini at the end. The settings step passes a chain of checks, downloads
// the rule file, swaps it in through a temporary file, stamps the announced version and then has
// the driver reload. A flag in the user's ini decides whether the settings step runs.
constexpr char16_t meta_section[] = u"all";
constexpr char16_t game_section[] = u"meta_dump_game";
constexpr char16_t meta_prefix[] = u"meta_dump_";
// Kept by the driver in the same section; never the service's to remove.
constexpr char16_t meta_last[] = u"meta_dump_last";

void remove_meta_dump_keys(cl::cached_ini& ini)
{
    std::vector<std::u16string> keys, values;
    ini.get_keys_values(meta_section, keys, values);
    const std::u16string_view last = meta_last;
    // A copy of the key, because trimming changes it; the trimmed form is what is compared and
    // deleted.
    for (std::u16string key : keys) {
        // Key lines come untrimmed.
        cl::trim_left_w(key);
        cl::trim_right_w(key);
        if (!cl::starts_with_w(key, meta_prefix) || cl::wcsnicmp_len(key.data(), key.size(), last.data(), last.size()) == 0)
            continue;
        ini.delete_key(meta_section, key);
    }
}

// Two minor and five build digits, the same widths as for min_version below; the two numbers can
// be compared only while the widths agree.
uint32_t own_number(const update_env& env) { return version_to_int(env.own_version, 2, 5); }

// The body into a new file beside settings.ini, every write and the close
// checked, which then takes settings.ini's place; false leaves settings.ini
// as it was and no file behind.
bool store_settings_file(const std::u16string& target, const std::string& body, const std::u16string& dir)
{
    // In the same directory as the target, so the final move is a rename within one volume.
    const std::u16string temp = dir + u"settings.ini.download";
    win::handle h = win::create_file_w(temp.c_str(), win::generic_write, 0, nullptr, win::create_always,
                                       win::file_attribute_normal, nullptr);
    if (h == win::invalid_handle_value) return false;
    bool ok = true;
    for (size_t at = 0; ok && at < body.size();) {
        // write_file takes a 32-bit count, so the body goes out in parts of at most 1 MiB; a short
        // write counts as a failure.
        const uint32_t part = uint32_t(std::min<size_t>(body.size() - at, 1u << 20));
        uint32_t written = 0;
        ok = win::write_file(h, body.data() + at, part, &written, nullptr) && written == part;
        at += written;
    }
    ok = win::flush_file_buffers(h) && ok;
    // The call stands before "&& ok" so that the handle is closed after a failed write too. The
    // file was opened without sharing, so the move has to come after this.
    ok = win::close_handle(h) && ok;
    if (ok) ok = win::move_file_ex_w(temp.c_str(), target.c_str(), win::movefile_replace_existing);
    if (!ok) win::delete_file_w(temp.c_str());
    return ok;
}

}  // namespace

// An element that lacks one of the four attributes is skipped whole; a complete one becomes a
// single entry such as "a.exe=1,2,3".
bool apply_meta_dump_node(const update_env& env, cl::xml_node_ptr game)
{
    const std::string exe = cl::xml_doc::attribute_text(game, u"exe");
    const std::string freq = cl::xml_doc::attribute_text(game, u"freq");
    const std::string dur = cl::xml_doc::attribute_text(game, u"dur");
    const std::string size = cl::xml_doc::attribute_text(game, u"size");
    if (!exe.empty() && !freq.empty() && !dur.empty() && !size.empty())
        env.global_ini->put_string(game_section, widen(exe), widen(freq + "," + dur + "," + size), true);
    return true;
}

void apply_meta_dump(const update_env& env, cl::xml_doc& doc)
{
    cl::xml_node_ptr node = doc.first_node(u"/versions/korvalune/meta_dump");
    // Runs before the element is looked at, so an absent, incomplete or too new element still
    // leaves the old settings removed.
    remove_meta_dump_keys(*env.global_ini);
    if (node) {
        auto attr = [&](const char16_t* name) { return cl::xml_doc::attribute_text(node, name); };
        const std::string min_version = attr(u"min_version"), dump_freq = attr(u"dump_freq"),
                          dump_dur = attr(u"dump_dur"), dump_size = attr(u"dump_size"),
                          game_freq = attr(u"game_freq"), game_dur = attr(u"game_dur"),
                          game_size = attr(u"game_size");
        // The three game values are not required and are written even when empty. An own version
        // of "13.10.3004" gives 131003004, which passes a min_version of "13.10.3004" but not
        // "13.10.3005" (131003005).
        if (!min_version.empty() && !dump_freq.empty() && !dump_dur.empty() && !dump_size.empty() &&
            own_number(env) >= aversion_to_int(min_version, 2, 5)) {
            const std::pair<const char16_t*, const std::string*> values[] = {
                {u"meta_dump_freq", &dump_freq},      {u"meta_dump_dur", &dump_dur},
                {u"meta_dump_size", &dump_size},      {u"meta_dump_game_freq", &game_freq},
                {u"meta_dump_game_dur", &game_dur},   {u"meta_dump_game_size", &game_size}};
            for (const auto& [key, value] : values) env.global_ini->put_string(meta_section, key, widen(*value), true);
            doc.select_nodes(u"/versions/korvalune/meta_dump/game",
                             [&](cl::xml_node_ptr game) { return apply_meta_dump_node(env, std::move(game)); });
        }
    }
    env.global_ini->reload_locked();
}

void apply_settings_ini(const update_env& env, cl::xml_doc& doc)
{
    if (!ini_get_bool_fresh(*env.user_ini, update_section, u"update_settings_ini", true)) return;
    cl::xml_node_ptr node = doc.first_node(u"/versions/korvalune/settings_ini");
    if (!node) return;
    const std::u16string path = env.data_dir + u"settings.ini";
    cl::ini_file settings;
    settings.set_file(path, false);
    const std::string local = cl::ini_read_ansi(settings, u"All", u"version", "");
    if (local.empty()) return;   // a settings.ini without a version is the user's own
    const std::string server = cl::xml_doc::attribute_text(node, u"version");
    // Compared as text and for difference only, so a lower server version replaces the file too.
    if (server.empty() || server == local) return;
    const std::string location = cl::xml_doc::attribute_text(node, u"location");
    if (location.empty()) return;
    cl::http_request request;
    const int32_t status = request.execute(update_origin() + widen(location));
    if (request.response.empty() || status < 200 || status >= 300) return;
    if (!store_settings_file(path, request.response, env.data_dir)) return;
    // Stamped only once the whole file is in place.
    cl::ini_file stored;
    stored.set_file(path, false);
    // The served text may carry another version than the element names; stamping the element's
    // version keeps the next check from fetching the same file again.
    stored.set_astring(u"All", u"version", server, true);
    env.driver_command(u"@reload");
}

void toggle_update_flag(const update_env& env, std::u16string_view key, bool def)
{
    // When the key is absent and def is true the flag counts as on, so the first toggle writes
    // "0".
    const bool on = ini_get_bool_fresh(*env.user_ini, update_section, key, def);
    env.user_ini->put_string(update_section, key, on ? u"0" : u"1", true);
}

void toggle_update_settings_ini(const update_env& env) { toggle_update_flag(env, u"update_settings_ini", true); }

}  // namespace demon
