// branding.cpp: the branding values and their sources, the language choice
// at start-up, the language switch, and the program's message box.
#include "demon/main/branding.h"

#include <string_view>

#include "common/crash/maker_hosts.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/text/convert.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "demon/main/tray_start.h"
#include "demon/main/tray_state.h"
#include "platform/gui/message_box_indirect.h"

namespace demon {

namespace {

// Collects the product's names, switches and addresses from three ini files into one shared set of
// values, and loads the interface language. read_branding_settings must run before
// init_startup_language, which may replace the names with those from the language texts; the other
// way round they would be overwritten. Whoever changes a name calls apply_ml_branding to renew the
// title, the message box caption and the text variable made from it. A language switch is stored
// and then takes effect through a restart.
constexpr uint32_t default_language = 1033;
// The list is passed without a count, so the closing null marks its end.
const char* const url_keys[] = {"speed_mainurl", "speed_updateurl", nullptr};

// Set before the texts are loaded, so html_language gives the requested language even when loading
// fails. select_language leaves it alone, as the program exits.
uint32_t chosen_language = default_language;

std::u16string read_text(cl::ini_file& ini, std::u16string_view section, std::u16string_view key,
                         const std::u16string& def)
{
    std::u16string value;
    return ini.get_string(section, key, value) ? value : def;
}

bool read_flag(cl::ini_file& ini, std::u16string_view section, std::u16string_view key, bool def)
{
    std::u16string value;
    // Any nonzero number counts as true; def applies when the key is not found.
    return ini.get_string(section, key, value) ? cl::str_to_uint(value, false) != 0 : def;
}

// Keys that install.ini [installer] may give first: its value becomes the
// default of the branding file's key.
std::u16string read_installer_text(std::u16string_view key, const std::u16string& def)
{
    return read_text(tray().branding_ini, branding_section, key,
                     read_text(tray().install_ini, u"installer", key, def));
}

bool read_installer_flag(std::u16string_view key, bool def)
{
    // The inner read supplies the default of the outer one, so the branding file wins: 1 in
    // install.ini and 0 in the branding file give false.
    return read_flag(tray().branding_ini, branding_section, key,
                     read_flag(tray().install_ini, u"installer", key, def));
}

void reload(cl::cached_ini& ini)
{
    // reload takes the guard as an argument, so the lock must be held for the whole call.
    cl::mutex_auto guard(&ini.lock);
    ini.reload(guard);
}

bool load_language(uint16_t language)
{
    // The file names are appended directly, so install_dir must end with a backslash.
    const std::u16string& dir = tray().install_dir;
    return cl::ml_init_language(language, dir + u"varoml.txt", dir + u"varoml_*.txt", u"Korvalune", url_keys);
}

}  // namespace

branding_values& branding()
{
    // Built on the first call; later calls return the same object, so a change made through the
    // reference is seen by all callers.
    static branding_values values;
    return values;
}

msgbox& program_msgbox()
{
    static msgbox box{u"Korvalune v13.10"};
    return box;
}

void apply_ml_branding()
{
    branding_values& b = branding();
    // Title "X" and version "13.10" give "X v13.10". Call this again after changing either, or the
    // caption keeps the old text.
    b.full_title = b.window_title_name + u" v" + b.version2;
    program_msgbox().caption = b.full_title;
    cl::ml.set_p_variable(b.product_name);
}

void read_branding_settings()
{
    tray_state& t = tray();
    // The files are read anew before any value is taken, so edits made since the last read count.
    for (cl::cached_ini* ini : {&t.version_ini, &t.branding_ini, &t.install_ini})
        reload(*ini);
    branding_values& b = branding();
    cl::ini_file& br = t.branding_ini;
    const std::u16string_view s = branding_section;
    b.version2 = read_text(t.version_ini, u"version", u"version2", u"13.10");
    b.version3 = read_text(t.version_ini, u"version", u"version3", u"13.10.3004");
    b.oem = read_flag(br, s, u"oem", false);
    b.product_name = read_text(br, s, u"product_name", u"Korvalune");
    // Falls back to the product name, which therefore has to be read first; the partner names
    // below depend on their addresses in the same way.
    b.window_title_name = read_text(br, s, u"window_title_name", b.product_name);
    b.oem_show_about = read_flag(br, s, u"oem_show_about", true);
    b.oem_show_other_languages = read_flag(br, s, u"oem_show_other_languages", true);
    b.oem_show_translator = read_flag(br, s, u"oem_show_translator", true);
    b.desktop_link_calibrate = read_flag(br, s, u"desktop_link_calibrate", true);
    b.oem_dblclick_preferences = read_flag(br, s, u"oem_dblclick_preferences", false);
    b.oem_ml_prefix = cl::to_multibyte(cl::cp_acp, read_text(br, s, u"oem_ml_prefix", u""));
    b.oem_show_letter = read_flag(br, s, u"oem_show_letter", true);
    b.oem_show_update = read_installer_flag(u"oem_show_update", true);
    b.oem_show_mainurl = read_installer_flag(u"oem_show_mainurl", true);
    b.oem_url = read_installer_text(u"oem_url", u"");
    b.oem_url_name = read_installer_text(u"oem_url_name", u"");
    b.oem_partner_url = read_installer_text(u"oem_partner_url", u"");
    b.oem_partner_name = read_installer_text(u"oem_partner_name", b.oem_partner_url);
    b.oem_partner_support_url = read_installer_text(u"oem_partner_support_url", u"");
    b.oem_partner_support_name = read_installer_text(u"oem_partner_support_name", b.oem_partner_support_url);
    // The maker's pages learn which branding asks for them.
    b.url_param_suffix = b.oem ? u"?oem=" + b.product_name : u"";
    apply_ml_branding();
    cl::trace_format(&cl::msg_tracer, "oem_show_letter=%?\n", b.oem_show_letter ? 1 : 0);
}

bool init_startup_language()
{
    tray_state& t = tray();
    std::u16string value;
    uint32_t language = default_language;
    // The user's setting wins; the global file is asked just when the user's has none.
    if (t.user_ini.get_string(u"All", u"fulllangid", value) || t.global_ini.get_string(u"All", u"fulllangid", value))
        language = cl::str_to_uint(value, false);
    chosen_language = language;
    if (!load_language(uint16_t(language)))
        return false;
    const std::u16string product = ml_text("product");
    // An empty text keeps the names read from the ini files.
    if (!product.empty()) {
        branding().product_name = product;
        branding().window_title_name = product;
        apply_ml_branding();
    }
    return true;
}

void set_language_variables()
{
    cl::ini_file& br = tray().branding_ini;
    cl::ml.set_p_variable(read_text(br, branding_section, u"product_name", u"Korvalune"));
    cl::ml.set_variable(u"w", read_text(br, branding_section, u"webbase_name", cl::maker_host_names().update_server));
    // The variable's present value is the default, so a missing key leaves it as it was.
    cl::ml.set_variable(u"url", read_text(br, branding_section, u"url_prefix", cl::ml.get_variable(u"url")));
}

uint32_t html_language() { return chosen_language; }

void select_language(uint16_t language)
{
    // The choice is stored once its texts have loaded, so a language that fails is not kept for
    // the next start. The restart follows in both cases.
    if (load_language(language))
        tray().user_ini.set_int(u"All", u"fulllangid", language, true);
    else
        program_msgbox().show(nullptr, u"Error selecting language", 0, nullptr);
    // Must be set before exit_program, so that the exit already finds the request.
    tray().restart = true;
    exit_program();
}

// Keeps the low 16 bits of the menu's value: 0x10409 becomes 0x0409.
void menu_select_language(uintptr_t language) { select_language(uint16_t(language)); }

void show_ml_message(const char* key)
{
    // The local string keeps the characters alive while the box uses the pointer.
    const std::u16string text = ml_text(key);
    program_msgbox().show(nullptr, text.c_str(), 0, nullptr);
}

std::u16string ml_text(const char* key) { return cl::ml.get(std::string(cl::ml_key_marker) + key); }

std::u16string branded_text(const char* key)
{
    // The prefix goes between marker and key, so a brand can have its own texts: prefix "a_" and
    // key "title" look up "a_title".
    return cl::ml.get(std::string(cl::ml_key_marker) + branding().oem_ml_prefix + key);
}

}  // namespace demon
