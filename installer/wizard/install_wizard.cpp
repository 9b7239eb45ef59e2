// install_wizard.cpp: the install wizard's pages in order, the restore-point,
// directory, usage-statistics and TCP settings pages' templates, the finish
// page's texts by mode, the welcome text, and the language list lookups.
#include "installer/wizard/install_wizard.h"

#include <vector>

#include "common/dll/dll_cache.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/lang/ml.h"
#include "common/trace/tracer.h"
#include "installer/main/breadcrumbs.h"
#include "installer/main/command_line.h"
#include "installer/main/install_settings.h"
#include "installer/tasks/existing_install.h"
#include "installer/tasks/system_texts.h"
#include "installer/wizard/directory_page.h"
#include "installer/wizard/hang_up_page.h"
#include "installer/wizard/option_pages.h"
#include "installer/wizard/wizard_sheet.h"
#include "platform/gui/window_remote.h"

namespace setup {

namespace {

// Builds the install wizard from the settings, the command line and what is already installed.
// setup_install_wizard adds the pages in the order the user meets them, leaving out those the
// settings skip. Each page's template is started, filled with controls and added with the address
// of wizard_data as its parameter, so all pages work on that one object and it must outlive the
// sheet. The welcome text is composed here from the traces of an earlier installation, and the
// language lookups serve the choice on the welcome page.
constexpr uint32_t links_version = 600;   // common controls with links

std::u16string text(const char* key) { return cl::ml.get(key); }

std::u16string with_product(const char* key) { return cl::format(text(key).c_str(), text("product")); }

bool add_page(wizard_sheet& wizard, cl::proppage_template& t, gui::dlg_proc proc, wizard_data& data,
              const char* header, const char* subheader)
{
    const std::u16string title = text(header), subtitle = text(subheader);
    return wizard.add_interior_page(t, proc, reinterpret_cast<gui::lparam>(&data), title.c_str(), subtitle.c_str());
}

// Has to run before the first control is added, since it initialises the template. A null caption
// becomes an empty title.
void start_template(cl::proppage_template& t, const char16_t* caption)
{
    t.init();
    t.set_size(interior_cx, interior_cy);
    t.set_title(caption ? caption : u"");
}

std::u16string without_trailing_backslash(std::u16string path)
{
    while (!path.empty() && path.back() == u'\\') path.pop_back();
    return path;
}

// The version from the ini file wins over the number passed in. With version 0 and no ini version
// the result is empty.
std::u16string installed_version_text(uint32_t version)
{
    std::u16string shown = version ? cl::format(u"%,.2?", version) : std::u16string();
    const std::u16string from_file = get_installed_version_ini_version();
    return from_file.empty() ? shown : from_file;
}

// The order matters: setup_install_wizard uses the value as the row number of its table of finish
// texts.
enum class wizard_mode { install, update, downgrade };

// If both flags are set, downgrade wins over update.
wizard_mode mode()
{
    const command_line_flags& f = cmdline_flags();
    return f.downgrade ? wizard_mode::downgrade : f.update ? wizard_mode::update : wizard_mode::install;
}

}  // namespace

// Numbered places let a translation put the values in its own order: "%2 in %1" with the values A
// and B gives "B in A". A number without a value, such as %3 here, stays in the text as it is.
// Inserted values are not searched for places themselves, so a percent sign in a path does no
// harm.
std::u16string lang_numbered(const char* key, std::initializer_list<std::u16string> values)
{
    const std::u16string source = text(key);
    const std::vector<std::u16string> v(values);
    std::u16string out;
    for (size_t i = 0; i < source.size(); ++i) {
        // Just one digit is read, so "%12" is the first value followed by a 2. A percent sign at
        // the very end fails the length test and is copied.
        if (source[i] == u'%' && i + 1 < source.size() && source[i + 1] >= u'1' && source[i + 1] <= u'9' &&
            size_t(source[i + 1] - u'1') < v.size()) {
            out += v[size_t(source[i + 1] - u'1')];
            // Skips the digit; the loop's own step skips the percent sign.
            ++i;
            continue;
        }
        out += source[i];
    }
    return out;
}

bool add_restore_point_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data,
                            cl::proppage_template& t)
{
    start_template(t, caption);
    t.add_static(style_text, 22, 1, 273, 47, 0, text("rp_info"));
    t.add_button(style_checkbox, 22, 48, 273, 8, id_option_check, text("rp_check"));
    t.add_image(style_icon, 22, 71, 16, 16, id_restore_point_icon, 0);
    // These static texts have the id 0 because they keep the wording given here, while the icon
    // has an id of its own through which it can be reached later.
    t.add_static(style_text, 38, 71, 257, 64, 0, lang_numbered("rp_uninst_info", {text("product")}));
    return add_page(wizard, t, dp_restore_point, data, "rp_header", "rp_subheader");
}

bool add_directory_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    start_template(t, caption);
    t.add_static(style_text, 22, 1, 273, 15, 0, text("instdir_info"));
    // The edit field is read-only and starts with the directory known when the template is built;
    // the button below it is the way to choose another.
    t.add_edit(style_readonly_edit, 32, 16, 200, 14, id_directory_edit, data.install_dir);
    t.add_button(style_push_button, 32, 37, 50, 14, id_directory_change, text("instdir_change"));
    // The icon and its message start hidden, so the page opens without a complaint about the
    // directory.
    t.add_image(style_hidden_icon, 22, 58, 16, 16, id_status_icon, 0);
    t.add_static(style_hidden_text, 38, 58, 257, 16, id_status_text, text("instdir_src_dst"));
    return add_page(wizard, t, dp_select_dir, data, "instdir_header", "instdir_subheader");
}

bool add_usage_stats_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    start_template(t, caption);
    t.add_button(style_multiline_checkbox, 22, 1, 273, 18, id_option_check, text("usage_stats_chk"));
    // The second checkbox and its link exist only with this setting, so code that handles the page
    // cannot count on finding those controls.
    if (settings().metadata_checkbox) {
        t.add_button(style_multiline_checkbox, 22, 26, 273, 26, id_metadata_check, text("usage_stats_metadata_chk"));
        t.add_syslink(style_tab_link, 32, 52, 263, 88, id_metadata_link, text("usage_stats_metadata_info"));
    }
    return add_page(wizard, t, dp_usage_stats, data, "usage_stats", "usage_stats_subheader");
}

bool add_tcp_settings_page(wizard_sheet& wizard, const char16_t* caption, wizard_data& data, cl::proppage_template& t)
{
    start_template(t, caption);
    t.add_static(style_text, 22, 1, 273, 56, 0, text("tcp_info"));
    t.add_button(style_checkbox, 22, 64, 302, 8, id_option_check, text("tcp_check"));
    return add_page(wizard, t, dp_tcp_settings, data, "tcp_header", "tcp_subheader");
}

// The wizard is given pointers into data and languages, so both must stay in place until it has
// run. The calls below fix the page order: moving one moves the page.
void setup_install_wizard(wizard_sheet& wizard, wizard_data& data, cl::ml_language_list& languages,
                          install_page_templates& templates, progress_context& context,
                          win::thread_start_routine thread_proc)
{
    crash_mark_func("setup_install_wizard");
    const install_settings& s = settings();
    const wizard_mode m = mode();
    wizard.caption = with_product(m == wizard_mode::downgrade ? "downgrade_wizard_name"
                                  : m == wizard_mode::update  ? "upgrade_wizard_name"
                                                              : "install_wizard_name");
    // The caption is set before this return, so it is there even for a wizard without pages. For
    // such a wizard run() returns 0 without opening a window.
    if (s.skip_inst_all_pages) return;
    const std::u16string caption = with_product("install_wizard_name");

    if (!s.skip_inst_welcome) {
        const std::u16string link = text("varo_langurl") + product_web_url();
        const std::u16string body = get_welcome_text(data.existing_dir, data.installed_version, data.addon_mode);
        const std::u16string title = cl::format(text("welcome_line").c_str(), text("product"), s.internal_version);
        const std::u16string admin = text("welcome_admin");
        // The strings passed here end with this block, but data.language does not: the welcome
        // page writes the newly chosen id straight into it.
        wizard.add_welcome_page(&languages, title.c_str(), body.c_str(), nullptr, nullptr, link.c_str(),
                                &data.language, admin.c_str());
    }
    if (!s.skip_inst_license) setup_license_page(wizard, caption.c_str(), data, templates.license);
    if (!s.skip_restore_point) add_restore_point_page(wizard, caption.c_str(), data, templates.restore_point);
    if (!s.skip_inst_directory) add_directory_page(wizard, caption.c_str(), data, templates.directory);
    if (!s.skip_inst_hangup) setup_hang_up_page(wizard, caption.c_str(), data, templates.hang_up);
    // Usage statistics, like the TCP settings further down, are offered only when no add-on mode
    // is in force.
    if (!s.skip_inst_features && data.addon_mode == addons_none)
        add_usage_stats_page(wizard, caption.c_str(), data, templates.usage_stats);
    if (!s.skip_inst_vista) setup_vista_page(wizard, caption.c_str(), data, templates.vista);
    // The one page here without a skip setting of its own; only skip_inst_all_pages leaves it out.
    setup_progress_page(wizard, caption.c_str(), data, templates.progress, context, thread_proc);
    if (!s.skip_inst_tcp && data.addon_mode == addons_none)
        add_tcp_settings_page(wizard, caption.c_str(), data, templates.tcp);
    if (s.skip_inst_finish) return;

    // Stored in data and not in a local string, because the finish page keeps a pointer to it and
    // opens it as the target of the failure link.
    data.log_file = cl::windows_dir() + s.logfile;
    // Link controls came with version 6 of the common controls. Older ones get a wording without a
    // link.
    const std::u16string link_text =
        text(get_dll_version("COMCTL32.DLL") >= links_version ? "finish_file_link_fail" : "finish_file_fail");
    if (!link_text.empty()) data.log_link_text = cl::format(link_text.c_str(), data.log_file);
    // The wizard is built again after a change of language, with the same data. Without clearing,
    // each rebuild would add another copy of the checkbox.
    data.finish_checkboxes.clear();
    data.finish_checkboxes.push_back({text("finish_link_checkbox"), data.finish_link_default, true, 1});
    const char* const keys[3][4] = {
        {"finish_head_ok", "finish_info_ok", "finish_head_fail", "finish_info_fail"},
        {"up_finish_head_ok", "up_finish_info_ok", "up_finish_head_fail", "up_finish_info_fail"},
        {"dg_finish_head_ok", "dg_finish_info_ok", "dg_finish_head_fail", "dg_finish_info_fail"},
    };
    // Rows follow wizard_mode and columns hold title, subtitle, failure title and failure
    // subtitle. A downgrade has the value 2, so its title key is "dg_finish_head_ok". A new mode
    // needs a new row in the same position.
    const auto& k = keys[int(m)];
    const std::u16string title = text(k[0]), subtitle = with_product(k[1]), fail_title = text(k[2]),
                         fail_subtitle = with_product(k[3]), restart = text("finish_reboot");
    // result_text is passed by address and read when the finish page comes up, so it can be filled
    // during the installation. The two null arguments mean that a successful run shows no link;
    // the log file is linked after a failure only.
    wizard.add_finish_page(title.c_str(), subtitle.c_str(), nullptr, fail_title.c_str(), fail_subtitle.c_str(),
                           &data.result_text, restart.c_str(), nullptr, nullptr, &data.log_link_text, &data.log_file,
                           &data.finish_checkboxes);
}

// The first case that applies decides the text, from the most specific to the least: add-on mode,
// partner installation, known directory, known version, running program, nothing found. With an
// empty directory and a nonzero version, for example, the text names the version but no directory.
// The order of the tests must be kept, since a later case can be true as well.
std::u16string get_welcome_text(const std::u16string& existing_dir, uint32_t installed_version, int32_t addon_mode)
{
    crash_mark_func("get_welcome_text");
    const install_settings& s = settings();
    const std::u16string product = text("product");
    std::u16string out = cl::format(text("welcome_info").c_str(), product, s.internal_version) + u"\n\n";
    const std::u16string version = installed_version_text(installed_version);
    if (addon_mode != addons_none) return out + text("continue_line");
    // A partner's installation is announced under its own product name, with a paragraph that
    // names both the product and the partner.
    if (!existing_dir.empty() && is_partner_oem_install()) {
        const std::u16string name = get_installed_oem_product_name();
        return out + cl::format(text("welcome_found_unknown").c_str(), name) + u"\n\n" +
               lang_numbered("welcome_oem_info", {name, get_installed_install_ini_oem_name()}) + u"\n\n" +
               text("welcome_update");
    }
    if (!existing_dir.empty())
        return out + lang_numbered("welcome_found_dir", {product, version, without_trailing_backslash(existing_dir)}) +
               u"\n\n" + text("welcome_update");
    if (installed_version != 0)
        return out + cl::format(text("welcome_found").c_str(), product, version) + u"\n\n" + text("welcome_update");
    // Last resort, when neither a directory nor a version is known: a window of the daemon's class
    // shows that some copy is running. The null title matches a window with any title.
    if (gui::find_window_w(s.daemon_wnd_class.c_str(), nullptr)) {
        cl::trace_format(&cl::msg_tracer, "An unknown version of %? is running.\n", s.product);
        return out + cl::format(text("welcome_found_unknown").c_str(), product) + u"\n\n" + text("welcome_update");
    }
    return out + text("continue_line");
}

// Compares just the first id of each entry, the same one the welcome page stores. An entry with
// the ids 1033 and 2057 is found by 1033 but not by 2057.
bool find_language(const cl::ml_language_list& languages, uint16_t id)
{
    for (const cl::ml_language& l : languages.languages)
        if (!l.ids.empty() && l.ids.front() == id) return true;
    return false;
}

// Gives an entry in every case by appending a placeholder for an unknown id. The placeholder
// carries that id, so a second call finds it and adds no duplicate. From then on find_language
// returns true for the id as well, so ask it first if the difference matters.
cl::ml_language& get_language_entry(cl::ml_language_list& languages, uint16_t id)
{
    for (cl::ml_language& l : languages.languages)
        if (!l.ids.empty() && l.ids.front() == id) return l;
    languages.languages.push_back({u"unknown language", {id}, 0});
    return languages.languages.back();
}

}  // namespace setup
