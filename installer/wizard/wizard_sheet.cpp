// wizard_sheet.cpp: the wizard's pages and the layouts of its welcome and
// finish pages.
#include "installer/wizard/wizard_sheet.h"

#include <algorithm>
#include <iterator>

#include "common/crash/crash_handler.h"
#include "common/format/format.h"
#include "platform/gui/window_dc.h"
#include "platform/gui/window_system.h"

namespace setup {

namespace {

// A language text, empty when the language files do not define it.
std::u16string lang_text(const char16_t* key)
{
    if (!cl::ml.has_string(key)) return {};
    std::string narrow;
    for (const char16_t* p = key; *p; ++p) narrow += char(*p);
    return cl::ml.get(narrow);
}

std::u16string_view view(const char16_t* text) { return text ? std::u16string_view(text) : std::u16string_view(); }

void dump_text(const std::u16string& text)
{
    if (!text.empty()) cl::dump_range_add(text.data(), int32_t(text.size() * 2 + 2));
}

}  // namespace

void create_title_font(wizard_sheet& wizard)
{
    gui::nonclient_metrics_w metrics{};
    metrics.size = sizeof metrics;
    if (!gui::system_parameters_info_w(gui::spi_getnonclientmetrics, sizeof metrics, &metrics, 0)) return;
    gui::logfont_w font = metrics.message_font;
    font.weight = 700;
    constexpr std::u16string_view face = u"Verdana Bold";
    std::fill(std::begin(font.face_name), std::end(font.face_name), u'\0');
    face.copy(font.face_name, std::min<size_t>(face.size(), gui::lf_facesize - 1));
    gui::hdc screen = gui::get_dc(nullptr);
    const int32_t pixels_per_inch = gui::get_device_caps(screen, gui::logpixelsy);
    gui::release_dc(nullptr, screen);
    font.height = -(12 * pixels_per_inch) / 72;
    wizard.title_font = gui::create_font_indirect_w(&font);
}

wizard_sheet::wizard_sheet(std::u16string_view sheet_caption, gui::hicon big, gui::hicon small)
    : caption(sheet_caption), big_icon(big), small_icon(small)
{
    create_title_font(*this);
}

wizard_sheet::~wizard_sheet()
{
    if (title_font) gui::delete_object(title_font);
    // Pages never handed to a sheet are still ours.
    for (gui::hpropsheetpage page : pages) gui::destroy_property_sheet_page(page);
}

bool wizard_sheet::add_page(bool has_header, bool indirect, cl::dlgbox_template& page_template, gui::dlg_proc proc,
                            gui::lparam param, const char16_t* header_title, const char16_t* header_subtitle)
{
    gui::prop_sheet_page_w page;
    if (!has_header) page.flags |= gui::psp_hideheader;
    if (indirect) {
        page.flags |= gui::psp_dlgindirect;
        page.dialog_template = page_template.build();
    } else {
        page.dialog_template = page_template.title.c_str();
    }
    if (header_title) {
        page.flags |= gui::psp_useheadertitle;
        page.header_title = header_title;
    }
    if (header_subtitle) {
        page.flags |= gui::psp_useheadersubtitle;
        page.header_subtitle = header_subtitle;
    }
    page.proc = proc;
    page.param = param;
    gui::hpropsheetpage handle = gui::create_property_sheet_page_w(&page);
    if (!handle) return false;
    pages.push_back(handle);
    return true;
}

void wizard_sheet::build_exterior_page(cl::proppage_template& t, const char16_t* title, const char16_t* body,
                                       const char16_t* note, const char16_t* note_link,
                                       const char16_t* hidden_text)
{
    t.init();
    t.set_size(exterior_cx, exterior_cy);
    t.set_title(caption);
    if (title) t.add_static(style_text, 115, 8, 195, 24, id_title, title);
    if (body) t.add_static(style_text, 115, 40, 195, 153, id_body, body);
    if (note) {
        t.add_image(style_icon, 115, 63, 16, 16, id_note_icon, 0);
        if (note_link) {
            t.add_syslink(style_link, 131, 64, 179, 72, id_note, note);
            link_target = note_link;
        } else {
            t.add_static(style_text, 131, 64, 179, 129, id_note, note);
        }
    }
    if (hidden_text) {
        t.add_image(style_hidden_icon, 115, 39, 16, 16, id_warning_icon, 0);
        t.add_static(style_hidden_text, 131, 40, 179, 153, id_warning_text, hidden_text);
        has_admin_warning = true;
    }
}

void wizard_sheet::fill_welcome_template(cl::ml_language_list* language_list, const char16_t* title,
                                         const char16_t* body, const char16_t* note, const char16_t* note_link,
                                         const char16_t* lang_link, uint16_t* language,
                                         const char16_t* admin_warning)
{
    languages = language_list;
    language_id = language;
    if (lang_link) language_link = lang_link;
    cl::proppage_template& t = welcome_template;
    build_exterior_page(t, title, body, note, note_link, admin_warning);
    t.add_static(style_text, 115, 148, 195, 8, 0, lang_text(u"wizard_lang_line"));
    t.add_combobox(style_language_combo, 125, 160, 80, 60, id_combo);

    const std::u16string translator = lang_text(u"translator");
    const std::u16string translator_name = lang_text(u"translator_name");
    if (!translator.empty() && !translator_name.empty()) {
        if (!lang_text(u"translator_msg").empty())
            t.add_syslink(style_link, 125, 176, 185, 8, id_translator,
                          translator + u" <a>" + translator_name + u"</a>");
        else
            t.add_static(style_text, 125, 176, 185, 8, 0, translator + u" " + translator_name);
    } else if (!language_link.empty() && cl::ml.language_id != cl::system_language_id()) {
        const std::u16string line = lang_text(u"welcome_lang_syslink");
        t.add_syslink(style_link, 125, 176, 185, 8, id_language_link, cl::format(line.c_str(), language_link));
    }
}

void wizard_sheet::fill_finish_template(const char16_t* title, const char16_t* subtitle, const char16_t* closing,
                                        const char16_t* fail_title, const char16_t* fail_subtitle,
                                        const std::u16string* finish, const char16_t* restart,
                                        const std::u16string* ok_link_text, const std::u16string* ok_link_target,
                                        const std::u16string* fail_link_text,
                                        const std::u16string* fail_link_target,
                                        std::vector<finish_checkbox>* boxes)
{
    cl::proppage_template& t = finish_template;
    t.init();
    t.set_size(exterior_cx, exterior_cy);
    t.set_title(caption);
    t.add_static(style_text, 115, 8, 195, 24, id_title, view(title));
    t.add_image(style_hidden_icon, 115, 8, 32, 32, id_language_link, 0);
    t.add_static(style_hidden_text, 147, 8, 195, 24, id_translator, view(fail_title));
    t.add_static(style_text, 115, 40, 195, 16, id_combo, view(subtitle));

    const bool has_link = ok_link_text || fail_link_text;
    int32_t boxes_height = 0;
    if (boxes)
        for (const finish_checkbox& box : *boxes) boxes_height += 9 + 8 * box.lines;
    const int32_t main_height = (has_link ? 68 : 99) - boxes_height;
    t.add_static(style_text, 115, 63, 195, int16_t(main_height), id_body, u"");
    int32_t y = 63 + main_height;
    if (has_link) {
        t.add_syslink(style_link, 115, int16_t(y), 195, 24, id_note, u"");
        y += 31;
    }
    t.add_static(style_text, 115, int16_t(y), 195, 16, id_warning_icon, view(closing));
    t.add_image(style_hidden_icon, 115, int16_t(y), 16, 16, id_warning_text, 0);
    t.add_static(style_hidden_text, 131, int16_t(y + 1), 179, 24, id_note_icon, view(restart));
    if (boxes) {
        y = exterior_cy - boxes_height;
        uint16_t id = id_first_checkbox;
        for (const finish_checkbox& box : *boxes) {
            t.add_button(style_multiline_checkbox, 115, int16_t(y), 195, int16_t(8 * box.lines + 2), id++,
                         box.text);
            y += 8 * box.lines + 9;
        }
    }
    failure_title = view(fail_title);
    failure_subtitle = view(fail_subtitle);
    finish_text = finish;
    success_link_text = ok_link_text;
    success_link_target = ok_link_target;
    failure_link_text = fail_link_text;
    failure_link_target = fail_link_target;
    checkboxes = boxes;
}

void wizard_sheet::add_dump_ranges() const
{
    for (const std::u16string* text : {&caption, &link_target, &language_link, &failure_title, &failure_subtitle})
        dump_text(*text);
    for (const std::u16string* text :
         {finish_text, success_link_text, success_link_target, failure_link_text, failure_link_target})
        if (text) dump_text(*text);
    if (language_id) cl::dump_range_add(language_id, 2);
    if (languages) cl::dump_range_add(languages, 64);
}

}  // namespace setup
