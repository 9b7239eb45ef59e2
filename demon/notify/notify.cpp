// notify.cpp: the shortcut and activator registration, the toast document
// and its handler, the activator's class, and icon loading.
#include "demon/notify/notify.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/format/tformat.h"
#include "common/registry/winreg_key.h"
#include "common/sysinfo/system_registry.h"
#include "common/time/tick.h"
#include "common/trace/tracer.h"
#include "demon/browser/browser.h"
#include "platform/com/class_factory.h"
#include "platform/gui/image_decode.h"
#include "platform/gui/shell_icons.h"
#include "platform/gui/window_system.h"
#include "platform/shell/shell_folders.h"
#include "platform/shell/shell_link.h"
#include "platform/toast/toast.h"
#include "platform/win32/file/file.h"
#include "platform/win32/file/folders.h"
#include "platform/win32/process/environment.h"
#include "platform/win32/sync/win_error.h"

namespace demon {

uint32_t load_icon_retry_ms = 2000;

namespace {

// Paths must stay below this length, which leaves room for the terminating null.
constexpr uint32_t max_path = 260;

// A result that fills the whole size means the path was cut off; it counts as unknown, since a
// shortened path would name another file. Callers test for the empty string.
std::u16string program_file()
{
    char16_t buffer[max_path + 1] = {};
    const uint32_t n = win::get_module_file_name_w(nullptr, buffer, max_path);
    return n == 0 || n >= max_path ? std::u16string() : std::u16string(buffer, n);
}

// Text and attribute values of the document.
std::u16string xml_escaped(std::u16string_view text)
{
    std::u16string out;
    // Each character is looked at once, so the '&' of an inserted entity is not escaped again:
    // b=1&c=2 becomes b=1&amp;c=2. A text that is already escaped would be escaped a second time.
    // Single quotes can stay because the document puts its attributes in double quotes.
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

// Exact comparison, so a prefix in capitals does not match.
bool starts_with(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The events of one toast: a click runs the callback; a dismissal and a
// failure change nothing.
class toast_event_handler {
public:
    explicit toast_event_handler(std::function<void()> callback) : callback(std::move(callback)) {}
    void activated()
    {
        // Calling an empty std::function throws, and display_toast accepts one.
        if (callback) callback();
    }
    void dismissed(int32_t) {}
    void failed(com::hresult) {}

private:
    std::function<void()> callback;
};

// The activator: a click on a toast while the program runs; web addresses
// open in the browser, anything else is ignored.
class notification_activator final : public wrt::inotification_activation_callback {
public:
    com::hresult query_interface(const com::guid& iid, void** out) override
    {
        if (!out) return com::e_pointer;
        // Both ids lead to the same pointer, since the callback interface is also the object's
        // IUnknown.
        if (iid == com::iid_iunknown || iid == wrt::iid_inotification_activation_callback) {
            *out = static_cast<wrt::inotification_activation_callback*>(this);
            // The caller gets its own reference and has to release it.
            add_ref();
            return com::s_ok;
        }
        *out = nullptr;
        return com::e_nointerface;
    }
    uint32_t add_ref() override { return ++refs; }
    // The new count is kept in a local because refs is gone once the object has deleted itself.
    uint32_t release() override
    {
        const uint32_t n = --refs;
        if (n == 0) delete this;
        return n;
    }
    com::hresult activate(const char16_t*, const char16_t* invoked_args, const wrt::notification_user_input_data*,
                          uint32_t) override
    {
        // Null arguments become an empty view, which matches neither prefix, so the call still
        // answers s_ok.
        const std::u16string_view args = invoked_args ? std::u16string_view(invoked_args) : std::u16string_view();
        if (starts_with(args, u"http://") || starts_with(args, u"https://")) open_browser(args, false);
        return com::s_ok;
    }

private:
    // Private, so that outside code cannot delete the object or put it on the stack; it ends
    // through release.
    ~notification_activator() = default;
    // Starts at 1: whoever creates the object holds the first reference.
    std::atomic<uint32_t> refs{1};
};

using activator_factory = com::process_class_factory<notification_activator, wrt::inotification_activation_callback>;

// Releases a COM interface when it goes out of scope.
template <class T>
struct com_ptr {
    // Stays null when the call meant to fill it fails, and the destructor then does nothing.
    T* p = nullptr;
    ~com_ptr()
    {
        if (p) p->release();
    }
    // For the out parameter of a COM call. Filling a pointer that already holds an interface would
    // lose that reference, so each com_ptr here is filled once.
    void** out() { return reinterpret_cast<void**>(&p); }
};

}  // namespace

// The link is saved twice: first with the application id alone, then with the activator class
// added. If the second property fails, the file from the first save remains and the error is
// returned. COM must be initialized on the calling thread.
com::hresult create_shortcut_with_aumid(std::u16string_view link_path)
{
    // Checked before any COM work, so without a program file no link is written.
    const std::u16string program = program_file();
    if (program.empty()) return com::e_fail;
    // Comes before co_create_instance, which asks for the shell link class.
    shell::register_shell_classes();
    com_ptr<shell::ishell_link_w> link;
    com::hresult h = com::co_create_instance(shell::clsid_shell_link, nullptr, com::clsctx_inproc_server,
                                             shell::iid_ishell_link_w, link.out());
    if (com::failed(h)) return h;
    // h takes the result of the call that failed, and after a failure the second call is skipped.
    if (com::failed(h = link.p->set_path(program.c_str())) || com::failed(h = link.p->set_arguments(u""))) return h;
    com_ptr<shell::iproperty_store> store;
    if (com::failed(h = link.p->query_interface(shell::iid_iproperty_store, store.out()))) return h;
    // save needs a null-terminated path, which a string_view does not promise.
    const std::u16string path(link_path);
    // This stage leaves h alone: a failure here does not stop the second stage, which reports its
    // own result.
    if (com::succeeded(store.p->set_value(shell::pkey_app_user_model_id, {shell::vt_lpwstr, std::u16string(toast_app_id), {}})) &&
        com::succeeded(store.p->commit())) {
        com_ptr<shell::ipersist_file> file;
        if (com::succeeded(link.p->query_interface(shell::iid_ipersist_file, file.out()))) file.p->save(path.c_str(), true);
    }
    h = store.p->set_value(shell::pkey_app_user_model_toast_activator_clsid, {shell::vt_clsid, u"", toast_activator_clsid});
    if (com::failed(h) || com::failed(h = store.p->commit())) return h;
    com_ptr<shell::ipersist_file> file;
    if (com::failed(h = link.p->query_interface(shell::iid_ipersist_file, file.out()))) return h;
    return file.p->save(path.c_str(), true);
}

com::hresult install_start_menu_shortcut()
{
    char16_t appdata[max_path + 1] = {};
    // When the value does not fit, the returned number is the size needed, so a large n means the
    // buffer cannot be used.
    const uint32_t n = win::get_environment_variable_w(u"APPDATA", appdata, max_path);
    if (n == 0 || n >= max_path) return com::e_invalidarg;
    const std::u16string path = std::u16string(appdata, n) + std::u16string(start_menu_link);
    // The link adds 52 characters, so APPDATA may have at most 207.
    if (path.size() >= max_path) return com::e_invalidarg;
    // Existence is judged by the attributes, before and after the deletion; the result of
    // delete_file_w itself is not used. s_false counts as success for com::failed, so callers that
    // care must compare with it.
    if (win::get_file_attributes_w(path.c_str()) != win::invalid_file_attributes) {
        win::delete_file_w(path.c_str());
        if (win::get_file_attributes_w(path.c_str()) != win::invalid_file_attributes) return com::s_false;
    }
    return create_shortcut_with_aumid(path);
}

// The shortcut and the registry value are renewed on each call, the class object is registered on
// the first one alone. Later calls return the status stored then, also when it was a failure.
com::hresult register_activator()
{
    // Its result is dropped, so the activator is registered even when no shortcut could be made.
    install_start_menu_shortcut();
    const std::u16string key = u"SOFTWARE\\Classes\\CLSID\\" + com::guid_text(toast_activator_clsid) + u"\\LocalServer32";
    // A program that does not know its own file (one run outside an
    // installation) leaves the value alone rather than name no program.
    if (const std::u16string program = program_file(); !program.empty())
        cl::winreg_write_string(win::hkey_current_user, key.c_str(), u"", u"\"" + program + u"\" -ToastActivated");
    static std::once_flag once;
    static com::hresult registered = com::e_fail;
    std::call_once(once, [] {
        // Static because COM keeps using the factory after this function has returned. The cookie
        // is not kept, so the registration lasts as long as the process.
        static activator_factory factory;
        uint32_t cookie = 0;
        registered = com::co_register_class_object(toast_activator_clsid, &factory, cookie);
    });
    return registered;
}

std::u16string toast_document_text(std::u16string_view title, std::u16string_view text, std::u16string_view launch,
                                   std::u16string_view data_dir)
{
    // The file name is appended directly, so data_dir must end in a backslash.
    const std::u16string image = u"file:///" + std::u16string(data_dir) + u"korvalune.png";
    // Text 1 is the title and text 2 the body. Title, body, launch and image each pass through
    // xml_escaped, so a quote or '<' in them cannot end an attribute or open an element.
    return u"<toast activationtype=\"protocol\" launch=\"" + xml_escaped(launch) +
           u"\"><visual><binding template=\"ToastImageAndText03\"><image id=\"1\" src=\"" + xml_escaped(image) +
           u"\" alt=\"Korvalune Logo\"/><text id=\"1\">" + xml_escaped(title) + u"</text><text id=\"2\">" +
           xml_escaped(text) + u"</text></binding></visual></toast>";
}

void display_toast(std::u16string_view title, std::u16string_view text, std::function<void()> callback,
                   std::u16string_view launch, std::u16string_view data_dir)
{
    auto doc = std::make_shared<wrt::xml_document>();
    com::hresult h = doc->load_xml(toast_document_text(title, text, launch, data_dir));
    // A document that fails to load skips the toast, and h then reaches the same trace as a failed
    // show.
    if (com::succeeded(h)) {
        auto toast = std::make_shared<wrt::toast_notification>(doc);
        // The toast keeps its handler alive; the handler does not hold the toast.
        auto handler = std::make_shared<toast_event_handler>(std::move(callback));
        toast->add_activated([handler](std::u16string_view) { handler->activated(); });
        toast->add_dismissed([handler](int32_t reason) { handler->dismissed(reason); });
        toast->add_failed([handler](com::hresult e) { handler->failed(e); });
        h = wrt::toast_notifier(std::u16string(toast_app_id)).show(toast);
    }
    if (com::failed(h)) cl::trace_format(&cl::msg_tracer, "display_toast error %x\n", uint32_t(h));
}

gui::hicon load_icon(std::u16string_view name, bool from_file, bool small, bool retry)
{
    uint32_t flags = from_file ? gui::lr_loadfromfile : 0;
    const int32_t cx = small ? gui::get_system_metrics(gui::sm_cxsmicon) : 0;
    const int32_t cy = small ? gui::get_system_metrics(gui::sm_cysmicon) : 0;
    uint32_t major = 0, minor = 0, build = 0;
    cl::system_version_numbers(major, minor, build);
    // Version 5.0 gives 500 and gets the flag; 5.1 gives 501 and does not.
    if (major * 100 + minor < 501) flags |= 0x80;   // 16 colours on the oldest systems
    const std::u16string text(name);
    // The loop has no condition of its own: it ends on a loaded icon, at once without retry, or
    // after attempt 2.
    for (int attempt = 0;; ++attempt) {
        gui::hicon icon = gui::load_image_icon_w(nullptr, text.c_str(), cx, cy, flags);
        if (icon || !retry) return icon;
        cl::trace_format(&cl::msg_tracer, "load_icon(%?) error %?\n", text, win::get_last_error());
        cl::sleep_ms(load_icon_retry_ms);
        // Tested after the trace and the wait, so the third failure is traced and waited for too.
        // With 2000 ms a complete failure holds the calling thread for about 6 seconds.
        if (attempt == 2) return nullptr;
    }
}

}  // namespace demon
