// skin_window.cpp: the parse of a skin file into its window, in the order
// the format gives: version, name, saved states, window keys, background,
// canvases, remote keys, elements, display keys, timing.
#include "dll/skin/skin_window.h"

#include <algorithm>
#include <set>

#include "common/digest/crc32.h"
#include "common/file/file_hnd.h"
#include "common/file/file_os.h"
#include "common/file/uni_file.h"
#include "common/format/format.h"
#include "common/ini/cached_ini.h"
#include "common/ini/ini_line.h"
#include "common/strutil/compare.h"
#include "common/strutil/edit.h"
#include "common/timer/global_timers.h"
#include "common/text/int_text.h"
#include "common/text/number_scan.h"
#include "common/trace/tracer.h"
#include "dll/skin/background.h"
#include "dll/skin/element_factory.h"
#include "dll/skin/skin_error.h"
#include "platform/gui/dialog.h"

namespace skin {

namespace {


// Builds a skin window from its file and takes it down again. create runs the parse in a fixed
// order, because later steps use what earlier ones stored: the CRC and name form the keys of saved
// states, and the background's size bounds the rectangles. Faults in the window part throw and end
// the parse, while a faulty element section is reported and skipped. Elements belong to the
// bindings; display keys only point at them, so they are bound after the elements and cleared
// before them. An element section's name starts with "disp" in any case and has at least one more
// character.
bool is_element_section(std::u16string_view name)
{
    return name.size() > 4 && cl::to_lower_w(name.substr(0, 4)) == u"disp";
}

// The section headers of the file in their order, a repeated one as often
// as it stands there: the ini object joins the keys of repeated sections,
// but the parser reports each repetition and makes its element again.
std::vector<std::u16string> section_headers(std::u16string_view path)
{
    std::vector<std::u16string> names;
    cl::uni_file file;
    // A file that does not open gives an empty list, and so a window without elements.
    if (!file.open(path, cl::open_read, cl::share_read_write)) return names;
    std::u16string line, name;
    while (file.read_line_w(line)) {
        cl::trim_left_w(line);
        if (cl::parse_section_header(line, name)) names.push_back(name);
    }
    return names;
}

}  // namespace

skin_window::skin_window(std::u16string_view name, std::unique_ptr<skin_helper> host)
    : window_name(name), helper(std::move(host))
{
    // From here on helper is never null, so the code below uses it untested.
    if (!helper) helper = std::make_unique<tu_skin_helper>(nullptr);
    host_section = window_name;
    // Brackets and the equals sign have a meaning in ini files, so they are replaced: "Net [1]=a"
    // becomes "Net (1)_a".
    for (char16_t& c : host_section) {
        if (c == u'[') c = u'(';
        else if (c == u']') c = u')';
        else if (c == u'=') c = u'_';
    }
    refresh_period = helper->refresh_period;
    skin_type = helper->skin_type;
}

skin_window::~skin_window()
{
    // Set before anything is taken down, since jobs on the timer threads read it.
    destroying = true;
    // First the throttle: once closed, the jobs below that call it do
    // nothing, and what its last paint armed is armed before they are
    // cancelled.
    throttle.close();
    for (cl::timer_handle* job : {&refresh_job, &visibility_job, &hide_job, &fade_job, &invalidate_job, &glide_job})
        cl::cancel_timer(job, true);
    helper->release_status(status);
    // These point at elements the bindings own and would dangle once those are cleared.
    display_keys.fill(nullptr);
    {
        std::lock_guard<std::recursive_mutex> guard(window_lock);
        bindings.clear();   // the elements go before the canvases they may hold
    }
    if (hwnd) destroy_window();
}

void skin_window::report_error(const skin_error& e)
{
    const std::u16string text = cl::format(u"Error reading skin for %s\n%s", window_name, e.message());
    cl::trace_msg_w(text + u"\n");
    if (error_boxes) gui::message_box_w(nullptr, text.c_str(), u"Error loading skin", gui::mb_ok | gui::mb_iconwarning);
}

std::u16string skin_window::toggle_prefix() const
{
    // Name "Clock" and CRC 0xab12cd give "toggle_Clock00ab12cd"; read_elements appends the section
    // name and "_enabled".
    return u"toggle_" + skin_name + cl::format(u"%08x", skin_crc);
}

void skin_window::create(std::u16string_view path)
{
    {
        cl::file_hnd file;
        if (!file.open(path, cl::open_read, cl::share_read_write)) return;
        skin_crc = cl::crc32_of_file(file);
    }
    cl::cached_ini ini;
    ini.write_delay = 2000;
    ini.refresh_interval = 2000;
    ini.set_file(path, false);
    skin_section reader;
    reader.window = this;
    reader.ini = &ini;
    reader.file = std::u16string(path);
    // May be null; saved states and the timing switch are then skipped.
    host_ini = helper->host_ini;

    if (cl::to_lower_w(reader.get_string(u"Version")) != u"tumoskin v1.0")
        throw skin_error(&reader, u"Invalid skin version");
    // The name and the CRC must both be set before clean_toggle_states, which builds its prefix
    // from them.
    skin_name = reader.get_string(u"Name");
    cl::trim_w(skin_name);
    if (skin_name.empty()) skin_name = u"NoName";
    // A remote skin's load changes nothing in the host's ini: anyone's
    // picture request makes one (the toggle of an active area still stores
    // its states).
    if (!remote) clean_toggle_states();
    // Comes before the remote keys and the elements, as it sets the background size that get_rect
    // checks against.
    read_window_keys(reader);
    if (remote) read_remote_keys(reader);

    const std::vector<std::u16string> names = section_headers(path);
    std::set<std::u16string> collected;
    for (const std::u16string& name : names) {
        if (!is_element_section(name)) continue;
        if (!collected.insert(name).second) report_error(skin_error(&reader, u"Duplicate disp section"));
    }
    // Only saves reallocations: repeated sections can make more bindings than this. Display keys
    // point at the elements, not the bindings, so growth does not harm them.
    bindings.reserve(collected.size());
    read_elements(reader, names);
    // Taken after the elements are read, because one that does not allow layering clears
    // layered_allowed.
    layered = layered_allowed;
    if (remote) {
        off_screen = true;
        bind_display_keys();
        bind_remote_repaint();
    }
    if (host_ini && host_ini->get_int(u"All", u"skin_timing", 0) != 0) {
        skin_timing = true;
        // A running minimum starts at the largest value, so that a real time can replace it.
        timing_min = UINT64_MAX;
        timing_max = timing_total = timing_count = 0;
    }
    ini.close();
}

void skin_window::clean_toggle_states()
{
    if (!host_ini) return;
    // States saved for another version of this skin (another CRC) go.
    const std::u16string any = u"toggle_" + skin_name;
    const std::u16string current = toggle_prefix();
    std::vector<std::u16string> lines, kept;
    // Comments and other lines are fetched too, because the section is written back from the kept
    // lines.
    host_ini->get_section(host_section, lines, cl::ini_comment_lines | cl::ini_other_lines);
    for (std::u16string& line : lines)
        if (line.compare(0, any.size(), any) != 0 || line.compare(0, current.size(), current) == 0)
            kept.push_back(std::move(line));
    host_ini->set_section(host_section, kept);
}

void skin_window::read_window_keys(skin_section& reader)
{
    uint8_t red, green, blue;
    if (reader.get_color(u"TransparentColor", red, green, blue))
        reader.transparent_color = uint32_t(red) << 16 | uint32_t(green) << 8 | blue;
    // The conversion to unsigned lets one comparison reject both ends: -1 becomes 4294967295,
    // which is above 255.
    const uint32_t alpha = uint32_t(reader.get_int(u"alpha_val", 255));
    if (alpha > 255) throw skin_error(&reader, u"Alpha_val not in range [0-255]");
    params.alpha = uint8_t(alpha);
    params.force_blit = reader.get_int(u"force_blit", 0) != 0;
    // The window's transforms and alpha must be in params before load_background receives it.
    reader.read_transforms(reader.all_transforms);
    params.transforms = reader.all_transforms;
    load_background(background, params, reader, error_boxes);
    width = reader.background_width = background.width;
    height = reader.background_height = background.height;

    fade_in_ms = reader.get_int(u"blend_time", 0);
    fade_out_ms = reader.get_int(u"blend_out_time", fade_in_ms);
    // With blend_time 400 and an effective alpha of 255 there are 400 / 25 = 16 steps of 255 / 16
    // = 15 each. The lower bound of 1 avoids a division by zero for times under 25 ms.
    const int32_t steps = std::max(fade_in_ms / 25, 1);
    fade_in_step = std::max(int32_t(params.effective_alpha()) / steps, 1);
    // Scales the step by the ratio of the times: 15 × 400 / 800 = 7. The product is formed in 64
    // bits so that long times do not overflow it, and a zero time takes the fade-in step instead
    // of dividing by it.
    fade_out_step = fade_out_ms != 0 ? int32_t(int64_t(fade_in_step) * fade_in_ms / fade_out_ms) : fade_in_step;
    // A very long fade-out would round to 0, as 15 × 400 / 8000 does, and the alpha would never
    // move.
    fade_out_step = std::max(fade_out_step, 1);
    x_offset = reader.get_int(u"x_ofs", 0);
    y_offset = reader.get_int(u"y_ofs", 0);
    icon_key = reader.get_int(u"icon", 0) != 0;

    for (canvas* c : {&composition, &print_canvas})
        if (!c->create_dib(width, height) || !c->attach_dc())
            throw skin_error(&reader, u"Unable to create skin canvas");
}

void skin_window::read_remote_keys(skin_section& reader)
{
    main_rect = rect{0, 0, width, height};
    if (read_main_rect) {
        // Read without the check because an empty axis means the full extent: a missing key gives
        // four zeros and so the whole window, and "0,10,0,50" gives rows 10 to 50 at full width.
        reader.get_rect(u"main_rect", main_rect, false);
        if (main_rect.left == main_rect.right) main_rect.left = 0, main_rect.right = width;
        if (main_rect.top == main_rect.bottom) main_rect.top = 0, main_rect.bottom = height;
    }
    if (!delivery.alloc(main_rect.width(), main_rect.height())) throw skin_error(&reader, u"Invalid rectangle");
    for (int32_t n = 1; n <= display_key_count; ++n) {
        std::u16string name = reader.get_string(u"display_key" + cl::to_wstring_int(n));
        if (name.empty()) name = reader.get_string(u"logitech_key" + cl::to_wstring_int(n));
        // Key n sits in slot n - 1. An empty name stays unbound.
        display_key_sections[size_t(n - 1)] = name;
    }
    repaint_interval_ms = 100;
}

void skin_window::read_elements(skin_section& reader, const std::vector<std::u16string>& sections)
{
    for (const std::u16string& name : sections) {
        if (!is_element_section(name)) continue;
        // Later reads through the reader, including those of create_disp_element, use this section
        // until the end of the loop restores "All".
        reader.section = name;
        const std::u16string products = reader.get_string(u"products");
        // A section meant for other products is passed over without a report.
        if (!products.empty() && !cl::list_find_name(products, product_name)) continue;

        value_binding b;
        b.section = name;
        const std::u16string value = reader.get_string(u"value");
        const std::u16string method = reader.get_string(u"method");
        std::u16string kind = method;
        cl::trim_w(kind);
        cl::make_lower_w(kind);
        // The leading minus marks a literal and is not a sign: "-25" gives the number 25, and
        // "-Hello" gives the text "Hello" when the method is text. A lone "-" leaves no literal
        // and goes on to the variable lookup.
        std::u16string literal = value.size() > 1 && value[0] == u'-' ? value.substr(1) : u"";
        cl::trim_w(literal);
        if (value.empty()) {
            const std::u16string lower = cl::to_lower_w(method);
            if (lower != u"activearea" && lower != u"input") {
                report_error(skin_error(&reader, u"Missing value"));
                continue;
            }
            b.code = code_none;
        } else if (!literal.empty()) {
            if (kind == u"text") {
                b.code = code_literal_text;
                b.literal_text = literal;
            } else {
                b.code = code_literal_number;
                b.literal_number = cl::str_to_int(literal, false);
            }
        } else {
            b.code = helper->variable_code(value.c_str());
            if (b.code == code_none) {
                report_error(skin_error(&reader, u"Unknown variable"));
                continue;
            }
        }
        // An element that cannot be made costs only its own section; its half-filled binding is
        // dropped.
        try {
            b.element = create_disp_element(reader, this);
        } catch (const skin_error& e) {
            report_error(e);
            continue;
        }
        std::u16string saved;
        const bool has_saved =
            host_ini && host_ini->get_string(host_section, toggle_prefix() + u"_" + name + u"_enabled", saved);
        // A state saved in the host ini wins over the skin's "enabled", which is on when missing.
        const int32_t state = has_saved ? cl::str_to_int(saved, false) : reader.get_int(u"enabled", 1);
        // toggle only flips, so it is called just when the wanted state differs from the current
        // one.
        if ((state != 0) != b.element->is_on()) b.element->toggle();
        if (!b.element->allows_layered()) layered_allowed = false;
        bindings.push_back(std::move(b));
    }
    reader.section = u"All";
}

void skin_window::bind_remote_repaint()
{
    // The picture is refreshed at most every 100 ms, and only when the
    // host asks: for a picture, or for a paint that takes a pending display
    // key. A window that repainted on its own would cost the service its
    // time for as long as it lives, also with nobody looking.
    throttle.function = [this] { paint(); };
    // read_remote_keys sets this interval, so it must have run before.
    throttle.min_interval = repaint_interval_ms;
}

void skin_window::bind_display_keys()
{
    for (int32_t n = 1; n <= display_key_count; ++n) {
        const std::u16string& name = display_key_sections[size_t(n - 1)];
        if (name.empty()) continue;
        value_binding* found = nullptr;
        // The name must match exactly, including case, and the first match wins, so the second
        // element of a repeated section never gets a key.
        for (value_binding& b : bindings)
            if (b.section == name) {
                found = &b;
                break;
            }
        const std::u16string number = cl::to_wstring_int(n);
        // Only bindings are searched, so a section that read_elements skipped also counts as not
        // found. Either error leaves the key's slot null, and the remaining keys are still bound.
        if (!found)
            report_error(skin_error(nullptr, u"section " + name + u" not found for ext_display_key_sect" + number));
        else if (found->element->method != u"activearea")
            report_error(skin_error(nullptr, u"section " + name + u" no activearea, for ext_display_key_sect" + number));
        else
            display_keys[size_t(n - 1)] = found->element.get();
    }
}

}  // namespace skin
