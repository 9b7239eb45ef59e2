// remote_skins.cpp: "/skins/": one off-screen skin window per requested
// skin file of the install folder (names compared without regard to case),
// fed the driver's first open port and answered as PNG; display keys
// pressed and released by key requests; the active area whose Toggle action
// switches elements and stores them; and the end of skins nobody asks for.
#include "dll/web/remote_skins.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>

#include "common/digest/png.h"
#include "common/drvcall/text_command.h"
#include "common/file/files.h"
#include "common/file/mem_file.h"
#include "common/format/format.h"
#include "common/strutil/edit.h"
#include "common/time/tick.h"
#include "common/timer/global_timers.h"
#include "common/trace/tracer.h"
#include "dll/skin/disp_active.h"
#include "dll/skin/remote_host.h"
#include "dll/skin/skin_helper.h"
#include "dll/skin/skin_section.h"
#include "dll/skin/skin_window.h"
#include "dll/web/driver_link.h"
#include "dll/web/skin_key.h"
#include "dll/web/status_record.h"
#include "dll/web/util_handler.h"
#include "dll/web/web_server.h"

namespace web {

namespace {

constexpr uint32_t stat_infos_reply_limit = 20480;
constexpr uint8_t key_none = 0, key_down = 1, key_up = 2;
constexpr uint32_t sweep_period_ms = 10000;

// The server's active area: a click with the action "toggle" switches the
// target sections and stores their states in the host ini.
class srv_disp_activearea : public skin::disp_activearea {
public:
    explicit srv_disp_activearea(std::u16string_view window_name) : owner_name(window_name) {}
    void read_params(skin::skin_section& reader) override
    {
        skin::disp_activearea::read_params(reader);
        action = reader.get_string(u"action");
        cl::trim_w(action);
        action = make_key(action);
        target = reader.get_string(u"target");
        cl::trim_w(target);
    }
    void on_click() override
    {
        if (action != u"toggle" || !window) return;
        std::lock_guard<std::recursive_mutex> guard(window->window_lock);
        window->do_element_action(target, true, skin::action_toggle, 0);
    }
    // ASCII letters in lower case.
    static std::u16string make_key(std::u16string text)
    {
        for (char16_t& c : text)
            if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
        return text;
    }

    std::u16string owner_name, action, target;
};

class remote_skin_helper : public skin::tu_skin_helper {
public:
    using tu_skin_helper::tu_skin_helper;
    std::unique_ptr<skin::disp_element> make_element(std::u16string_view method, skin::skin_window& window) override
    {
        if (method != u"activearea") return nullptr;
        return std::make_unique<srv_disp_activearea>(window.window_name);
    }
};

struct remote_skin {
    std::shared_ptr<skin::skin_window> window;
    std::array<uint8_t, skin::display_key_count> keys{};
    std::string picture;      // the PNG of the last finished paint
    uint32_t last_asked = 0;  // tick count of the last request
};

// The map with the key states and the pictures: taken only around lookups,
// inserts, state changes and copies, never while a window lock is asked
// for (a paint holds its window's lock when it takes keys and stores its
// picture). Windows leave it only by a swap, and go outside it.
struct remote_state {
    std::mutex lock;
    // By the key in lower case: the file system finds a file by any case
    // of its name, and each spelling must not take a slot of its own.
    std::map<std::u16string, remote_skin> skins;
    std::size_t pictures_made = 0;
    cl::timer_handle sweep_job{nullptr};
};

remote_state& skins_state()
{
    static remote_state* s = new remote_state;   // paints of late timer jobs may still reach it
    return *s;
}

bool take_key(skin::skin_window& window, int32_t key, uint8_t wanted)
{
    if (key < 1 || key > skin::display_key_count) return false;
    remote_state& s = skins_state();
    std::lock_guard<std::mutex> guard(s.lock);
    for (auto& [name, entry] : s.skins) {
        if (entry.window.get() != &window) continue;
        uint8_t& k = entry.keys[size_t(key - 1)];
        if (k != wanted) return false;
        k = key_none;
        return true;
    }
    return false;
}

// Takes the skins that nobody asked for within remote_skin_idle_ms out of
// the map; the caller lets them go outside the lock.
std::map<std::u16string, remote_skin> take_idle(remote_state& s, uint32_t now)
{
    std::map<std::u16string, remote_skin> idle;
    for (auto it = s.skins.begin(); it != s.skins.end();) {
        if (now - it->second.last_asked >= remote_skin_idle_ms)
            idle.insert(s.skins.extract(it++));
        else
            ++it;
    }
    return idle;
}

// The sweep on the "slow" timer: a skin nobody looks at any more costs
// neither memory nor its slot. The job ends itself with the last skin.
void sweep_idle()
{
    remote_state& s = skins_state();
    std::map<std::u16string, remote_skin> idle;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        idle = take_idle(s, cl::tick_count());
        if (s.skins.empty()) cl::cancel_timer(&s.sweep_job, false);
    }
    idle.clear();   // outside the lock: a paint that still runs takes keys and stores its picture
}

// The window of a key (lower case), made and loaded on its first request;
// null when the request is not answered. file_key is the key as asked for,
// which names the file.
std::shared_ptr<skin::skin_window> window_of(const std::u16string& key, const std::u16string& file_key)
{
    remote_state& s = skins_state();
    std::map<std::u16string, remote_skin> idle;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        const auto it = s.skins.find(key);
        if (it != s.skins.end()) {
            it->second.last_asked = cl::tick_count();
            return it->second.window;
        }
        if (s.skins.size() >= max_remote_skins) idle = take_idle(s, cl::tick_count());
        if (s.skins.size() >= max_remote_skins) return nullptr;
    }
    idle.clear();
    std::u16string folder = globals().install_dir;
    if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
    const std::u16string file = folder + file_key.substr(6);
    if (file.size() < 4 || file.compare(file.size() - 4, 4, u".ini") != 0 || !cl::file_exists(file)) return nullptr;
    auto window = std::make_shared<skin::skin_window>(
            u"remote skin", std::make_unique<remote_skin_helper>(&globals().global_ini, folder));
    window->remote = true;
    window->read_main_rect = false;
    window->error_boxes = false;
    {
        // Loads change the process's current directory: one at a time.
        std::lock_guard<std::mutex> guard(globals().remote_skin_lock);
        window->status = &globals().current_stat_info;
        window->load(file, window);   // a skin that fails stays, without a picture
    }
    // A picture beyond the bound is not kept and not answered: the PNG is
    // stored uncompressed, and a small file can make a picture of 16
    // million pixels (64 MiB) that the service would hold for its skin.
    if (uint64_t(std::max(window->width, 0)) * uint64_t(std::max(window->height, 0)) > max_remote_skin_pixels) {
        cl::trace_msg_w(cl::format(u"remote skin %?: %? x %? pixels, more than a remote skin may have\n", file,
                                   window->width, window->height));
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.skins.size() >= max_remote_skins && s.skins.count(key) == 0) return nullptr;
    const auto [it, inserted] = s.skins.try_emplace(key, remote_skin{window, {}, {}, cl::tick_count()});
    if (inserted && !s.sweep_job.load())
        cl::add_timer(&cl::slow_timer, &s.sweep_job, [] { sweep_idle(); }, sweep_period_ms, 0);
    return it->second.window;
}

void feed_status(skin::skin_window& window)
{
    std::u16string reply;
    if (cl::string_ioctl_command(get_driver_handle(), cl::text_command_ioctl, u"@stat_infos", reply,
                                 stat_infos_reply_limit, false) != 0)
        reply.clear();
    while (!reply.empty() && (reply.back() == u' ' || (reply.back() >= u'\t' && reply.back() <= u'\r')))
        reply.pop_back();
    vector_stat_info records;
    parse_stat_infos(reply, records);
    std::lock_guard<std::mutex> guard(globals().remote_skin_lock);
    for (const stat_info& r : records)
        if (r.is_port_open) {
            globals().current_stat_info = r;
            break;
        }
    std::lock_guard<std::recursive_mutex> window_guard(window.window_lock);
    window.update_values();
}

}  // namespace

bool remote_skin_request(cl::mini_http_server::req_params& params)
{
    std::u16string key = params.path.substr(1);
    for (char16_t& c : key)
        if (c == u'/') c = u'\\';
    if (key.size() < 6 || !skin_key_stays_inside(std::u16string_view(key).substr(6))) {
        params.status = 404;
        params.body = "Not Found";
        params.content_type = "text/plain";
        return true;
    }
    const std::u16string folded = cl::to_lower_w(key);
    const std::shared_ptr<skin::skin_window> window = window_of(folded, key);
    if (!window) return false;

    for (const auto& [name, state_value] : {std::pair{"keydown", key_down}, std::pair{"keyup", key_up}}) {
        if (params.query.count(name) == 0) continue;
        const int64_t n = param_int64(params.get(name));
        if (n >= 1 && n <= skin::display_key_count) {
            {
                remote_state& s = skins_state();
                std::lock_guard<std::mutex> guard(s.lock);
                const auto it = s.skins.find(folded);
                if (it != s.skins.end()) it->second.keys[size_t(n - 1)] = state_value;
            }
            // A paint takes the key: one is asked for now, not every 100 ms
            // for ever.
            window->invalidate_area(skin::rect{0, 0, window->width, window->height});
        }
        params.body = "ok";
        return true;
    }

    feed_status(*window);
    window->throttle.call();
    remote_state& s = skins_state();
    {
        std::lock_guard<std::mutex> guard(s.lock);
        const auto it = s.skins.find(folded);
        params.body = it == s.skins.end() || it->second.window != window ? std::string() : it->second.picture;
    }
    params.content_type = "image/png";
    return true;
}

void remote_skins_clear()
{
    remote_state& s = skins_state();
    cl::cancel_timer(&s.sweep_job, true);
    std::map<std::u16string, remote_skin> gone;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        gone.swap(s.skins);
        // A sweep that ran meanwhile armed nothing: the map was not empty.
    }
    gone.clear();   // outside the lock: a paint that still runs takes keys and stores its picture
}

std::shared_ptr<skin::skin_window> remote_skin_window(const std::u16string& key)
{
    remote_state& s = skins_state();
    std::lock_guard<std::mutex> guard(s.lock);
    const auto it = s.skins.find(cl::to_lower_w(key));
    return it == s.skins.end() ? nullptr : it->second.window;
}

std::size_t remote_skin_pictures_made()
{
    remote_state& s = skins_state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.pictures_made;
}

std::size_t remote_skin_count()
{
    remote_state& s = skins_state();
    std::lock_guard<std::mutex> guard(s.lock);
    return s.skins.size();
}

}  // namespace web

namespace skin {

bool remote_skin_take_keydown(skin_window& window, int32_t key)
{
    return web::take_key(window, key, web::key_down);
}

bool remote_skin_take_keyup(skin_window& window, int32_t key)
{
    return web::take_key(window, key, web::key_up);
}

void store_remote_skin_png(skin_window& window, const canvas& picture, uint8_t)
{
    if (!picture.pixels || picture.width <= 0 || picture.height <= 0) return;
    std::string bytes;
    cl::mem_file file(bytes);
    cl::png_writer writer;
    cl::png_encode(writer, file, picture.pixels, uint32_t(picture.width), picture.height, true);
    web::remote_state& s = web::skins_state();
    std::lock_guard<std::mutex> guard(s.lock);
    ++s.pictures_made;
    // The picture lives with its skin; a window no entry holds any more
    // (ended meanwhile) keeps none.
    for (auto& [name, entry] : s.skins) {
        if (entry.window.get() != &window) continue;
        entry.picture = std::move(bytes);
        return;
    }
}

}  // namespace skin
