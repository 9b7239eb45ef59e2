// uninstall_wizard.cpp: the uninstall wizard's pages in their order, the
// confirm-delete page's template and the finish page's texts.
#include "installer/wizard/uninstall_wizard.h"

#include <string>

#include "common/dll/dll_cache.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/lang/ml.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/system_texts.h"
#include "installer/wizard/confirm_delete_page.h"
#include "installer/wizard/hang_up_page.h"
#include "installer/wizard/install_wizard.h"
#include "installer/wizard/wizard_sheet.h"

namespace setup {

namespace {

constexpr uint32_t links_version = 600;   // common controls with links

std::u16string text(const char* key) { return cl::ml.get(key); }

// The product's name is itself a language text, so both the pattern and the name come from cl::ml,
// and the language file has to be loaded before any caption is built.
std::u16string with_product(const char* key) { return cl::format(text(key).c_str(), text("product")); }

// The page gets the address of data as its parameter, not a snapshot, so what the uninstall thread
// stores there later can still reach it. The caller has to keep data and t alive while the wizard
// runs.
bool add_confirm_delete_page(wizard_sheet& wizard, const std::u16string& caption, wizard_data& data,
                             cl::proppage_template& t)
{
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption);
    // Left blank here because the wording is not known yet: it belongs to
    // data.confirm_delete_info, which is set during the uninstall, after this template is built.
    t.add_static(style_text, 22, 1, 273, 23, id_confirm_info, u"");
    t.add_list_view(style_list_view, 32, 24, 223, 80, id_confirm_list);
    t.add_static(style_text, 22, 114, 273, 24, 0, text("conf_del_query"));
    const std::u16string title = text("conf_del_header"), subtitle = text("conf_del_subheader");
    return wizard.add_interior_page(t, dp_confirm_delete, reinterpret_cast<gui::lparam>(&data), title.c_str(),
                                    subtitle.c_str());
}

}  // namespace

// Only adds pages; the caller runs the wizard afterwards. The order of the calls below is the page
// order, and each skip flag drops its own page without moving the others.
void setup_uninstall_wizard(wizard_sheet& wizard, wizard_data& data, cl::ml_language_list& languages,
                            cl::proppage_template& hang_up_template, cl::proppage_template& progress_template,
                            progress_context& context, win::thread_start_routine thread_proc,
                            cl::proppage_template& confirm_delete_template)
{
    crash_mark_func("setup_uninstall_wizard");
    const install_settings& s = settings();
    const std::u16string caption = with_product("uninstall_wizard_name");
    wizard.caption = caption;
    // Cleared first so that a directory left from earlier use cannot pass for the installed one if
    // the lookup stores nothing. The welcome text below reads the result, so this comes before it.
    data.existing_dir.clear();
    cl::get_install_dir(s.registry_product, data.existing_dir);
    // The caption and existing_dir are set even then; the log fields of data are not.
    if (s.skip_uninst_all_pages) return;

    if (!s.skip_uninst_welcome) {
        const std::u16string product = text("product");
        const std::u16string link = text("varo_langurl") + product_web_url();
        const std::u16string body = lang_numbered("ui_welcome_info", {product, s.internal_version, data.existing_dir});
        const std::u16string title = cl::format(text("ui_welcome_line").c_str(), product, s.internal_version);
        const std::u16string admin = text("welcome_admin");
        wizard.add_welcome_page(&languages, title.c_str(), body.c_str(), nullptr, nullptr, link.c_str(),
                                &data.language, admin.c_str());
    }
    if (!s.skip_uninst_hangup) setup_hang_up_page(wizard, caption.c_str(), data, hang_up_template);
    setup_progress_page(wizard, caption.c_str(), data, progress_template, context, thread_proc);
    // Has to follow the progress page, whose thread supplies the paths to confirm.
    if (!s.skip_uninst_confirm_delete) add_confirm_delete_page(wizard, caption, data, confirm_delete_template);
    if (s.skip_uninst_finish) return;

    // Joined without a separator, so the folder must already end in one when logfile is a bare
    // name.
    data.log_file = cl::windows_dir() + s.logfile;
    // Version 600 or later gets the text with a link; 582, for example, gets the plain one.
    const std::u16string link_text =
        text(get_dll_version("COMCTL32.DLL") >= links_version ? "finish_file_link_fail" : "finish_file_fail");
    data.log_link_text = cl::format(link_text.c_str(), data.log_file);
    const std::u16string title = text("ui_finish_head_ok"), subtitle = with_product("ui_finish_info_ok"),
                         fail_title = text("ui_finish_head_fail"), fail_subtitle = with_product("ui_finish_info_fail"),
                         restart = text("finish_reboot");
    // The result text and log fields go in by address: the thread writes result_text only once it
    // runs, long after this call.
    wizard.add_finish_page(title.c_str(), subtitle.c_str(), nullptr, fail_title.c_str(), fail_subtitle.c_str(),
                           &data.result_text, restart.c_str(), nullptr, nullptr, &data.log_link_text, &data.log_file,
                           nullptr);
}

}  // namespace setup
