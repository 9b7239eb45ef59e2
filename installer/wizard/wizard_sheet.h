// wizard_sheet.h: the wizard under construction: its pages in order, the
// sheet's caption, icons and bitmaps, the results of the work thread, and
// the welcome and finish pages that every wizard shares.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/lang/ml.h"
#include "installer/wizard/page_template.h"
#include "platform/gui/gdi_objects.h"
#include "platform/gui/prop_sheet.h"

namespace setup {

// Control ids of the exterior pages.
inline constexpr uint16_t id_title = 256, id_combo = 257, id_body = 258, id_warning_icon = 259,
                          id_warning_text = 260, id_note_icon = 261, id_note = 262, id_translator = 263,
                          id_language_link = 264, id_first_checkbox = 512;

// One check box of the finish page; lines sets its height (8 × lines + 2).
struct finish_checkbox {
    std::u16string text;
    bool checked = false;
    bool visible = true;
    int32_t lines = 1;
};

class wizard_sheet {
public:
    wizard_sheet(std::u16string_view caption, gui::hicon big_icon, gui::hicon small_icon);
    ~wizard_sheet();
    wizard_sheet(const wizard_sheet&) = delete;
    wizard_sheet& operator=(const wizard_sheet&) = delete;

    // Creates a page from the template (in memory when indirect) and
    // appends it; false (nothing added) when it cannot be created.
    bool add_page(bool has_header, bool indirect, cl::dlgbox_template& page_template, gui::dlg_proc proc,
                  gui::lparam param, const char16_t* header_title, const char16_t* header_subtitle);
    bool add_page_indirect(bool has_header, cl::dlgbox_template& page_template, gui::dlg_proc proc,
                           gui::lparam param, const char16_t* header_title, const char16_t* header_subtitle)
    {
        return add_page(has_header, true, page_template, proc, param, header_title, header_subtitle);
    }
    bool add_interior_page(cl::dlgbox_template& page_template, gui::dlg_proc proc, gui::lparam param,
                           const char16_t* header_title, const char16_t* header_subtitle)
    {
        return add_page_indirect(true, page_template, proc, param, header_title, header_subtitle);
    }

    // The welcome page's template: the exterior layout, the language line
    // and combo box, and the translator or language link line. Null texts
    // count as absent (title, body, note) or as no link.
    void fill_welcome_template(cl::ml_language_list* language_list, const char16_t* title, const char16_t* body,
                          const char16_t* note, const char16_t* note_link, const char16_t* lang_link,
                          uint16_t* language, const char16_t* admin_warning);
    // The finish page's template. Title, subtitle and closing text may be
    // null (empty); the failure texts and the restart text must be given.
    // The finish text, the link texts and targets and the check boxes stay
    // the caller's and are kept for the page.
    void fill_finish_template(const char16_t* title, const char16_t* subtitle, const char16_t* closing,
                         const char16_t* fail_title, const char16_t* fail_subtitle, const std::u16string* finish,
                         const char16_t* restart, const std::u16string* ok_link_text,
                         const std::u16string* ok_link_target, const std::u16string* fail_link_text,
                         const std::u16string* fail_link_target, std::vector<finish_checkbox>* boxes);

    // Fill the templates and add the pages with their procedures.
    bool add_welcome_page(cl::ml_language_list* language_list, const char16_t* title, const char16_t* body,
                          const char16_t* note, const char16_t* note_link, const char16_t* lang_link,
                          uint16_t* language, const char16_t* admin_warning);
    bool add_finish_page(const char16_t* title, const char16_t* subtitle, const char16_t* closing,
                         const char16_t* fail_title, const char16_t* fail_subtitle, const std::u16string* finish,
                         const char16_t* restart, const std::u16string* ok_link_text,
                         const std::u16string* ok_link_target, const std::u16string* fail_link_text,
                         const std::u16string* fail_link_target, std::vector<finish_checkbox>* boxes);
    // Shows the wizard modally: the sheet's result (-1 not shown, 0
    // cancelled, 1 finished), 0 without pages. The pages are the sheet's
    // from then on.
    int run();

    // Registers the wizard's texts, the language id and the head of the
    // language list with the crash dump's memory list.
    void add_dump_ranges() const;

    std::vector<gui::hpropsheetpage> pages;
    gui::hbitmap watermark_bitmap = nullptr;
    const char16_t* watermark_name = nullptr;
    gui::hbitmap header_bitmap = nullptr;
    const char16_t* header_name = nullptr;
    bool success = false;
    bool reboot_needed = false;
    std::u16string caption;
    std::u16string link_target;
    std::u16string language_link;
    const std::u16string* finish_text = nullptr;
    std::u16string failure_title, failure_subtitle;
    const std::u16string* success_link_text = nullptr;
    const std::u16string* success_link_target = nullptr;
    const std::u16string* failure_link_text = nullptr;
    const std::u16string* failure_link_target = nullptr;
    cl::proppage_template welcome_template;
    cl::proppage_template finish_template;
    uint16_t* language_id = nullptr;
    gui::hicon big_icon = nullptr, small_icon = nullptr;
    // The bold title font of the exterior pages (null when it could not be
    // made: the titles then show in the dialog font).
    gui::hfont title_font = nullptr;
    bool has_admin_warning = false;
    cl::ml_language_list* languages = nullptr;
    std::vector<finish_checkbox>* checkboxes = nullptr;

private:
    // The controls the welcome and finish pages share beside the watermark.
    void build_exterior_page(cl::proppage_template& t, const char16_t* title, const char16_t* body,
                             const char16_t* note, const char16_t* note_link, const char16_t* hidden_text);
};

// Makes the wizard's title font: the desktop's message font, 12 points,
// weight 700, face "Verdana Bold".
void create_title_font(wizard_sheet& wizard);

}  // namespace setup
