// branding.h: the tray program's branding values (product name, title,
// versions, show flags, partner links) from version.ini, install.ini and
// the branding file; the language chosen at start-up and switched at run
// time; and the program's message box with its title.
#pragma once

#include <cstdint>
#include <string>

#include "demon/menu/msgbox.h"

namespace demon {

// The branding file of the common data directory and its one section.
inline constexpr char16_t branding_file_name[] = u"branding.ini";
inline constexpr char16_t branding_section[] = u"branding";

struct branding_values {
    std::u16string version2 = u"13.10";
    std::u16string version3 = u"13.10.3004";
    std::u16string product_name = u"Korvalune";
    std::u16string window_title_name = u"Korvalune";
    std::u16string full_title = u"Korvalune v13.10";
    bool oem = false;
    bool oem_show_about = true;
    bool oem_show_other_languages = true;
    bool oem_show_translator = true;
    bool desktop_link_calibrate = true;
    bool oem_dblclick_preferences = false;
    bool oem_show_letter = true;
    bool oem_show_update = true;
    bool oem_show_mainurl = true;
    std::string oem_ml_prefix;
    std::u16string oem_url, oem_url_name, oem_partner_url, oem_partner_name, oem_partner_support_url,
        oem_partner_support_name;
    std::u16string url_param_suffix;
};

branding_values& branding();
// Every message box of the program without a title of its own carries
// full_title.
msgbox& program_msgbox();

// Reloads version.ini, the branding file and install.ini and sets every
// value; ends with apply_ml_branding and the trace of oem_show_letter.
void read_branding_settings();
// full_title from window_title_name and version2, into the box caption; the
// language variable "p" becomes product_name.
void apply_ml_branding();

// The start-up's language: user_data.ini, then global.ini [All] fulllangid,
// else 1033; the engine loaded from the install directory's language files.
// False when the texts cannot be loaded. Takes over the text "product".
bool init_startup_language();
// The variables "p", "w" and "url" from the branding file.
void set_language_variables();
// The language of the texts and pages (kept at start-up).
uint32_t html_language();

// Switches the language: stored in user_data.ini when its files load, else
// "Error selecting language"; the program then ends for a restart.
void select_language(uint16_t language);
void menu_select_language(uintptr_t language);
// The text of a narrow key in the box with the program's title.
void show_ml_message(const char* key);

// The text of a key (without the engine's key marker).
std::u16string ml_text(const char* key);
// A branded text: the key behind oem_ml_prefix.
std::u16string branded_text(const char* key);

}  // namespace demon
