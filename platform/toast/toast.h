// toast.h: toast notifications as the system offers them to a desktop
// program: the XML document a toast is made of (malformed text refused),
// a toast with its Activated, Dismissed and Failed events, a notifier per
// application user model id that shows toasts, and the activation
// callback interface that an activator class implements. Each shown toast
// is appended to "toasts.log" in the machine root as "toast <aumid>
// <document>" and the latest one is kept so that the system's side (a
// click, a dismissal) can be played. On the X11 desktop the desktop's
// notification server shows it too, and its click and closing come back as
// the toast's events (desktop_notify.h).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"

namespace wrt {

using com::hresult;

// The parser's answer to text that is no well-formed XML.
inline constexpr hresult xml_e_malformed = com::make_hresult(0xC00CE556);

// Windows.Data.Xml.Dom.XmlDocument with LoadXml and GetXml.
class xml_document {
public:
    hresult load_xml(std::u16string_view text);
    // The text as it was loaded; empty before a successful load.
    const std::u16string& get_xml() const { return text; }

private:
    std::u16string text;
};

// The dismissal reasons.
inline constexpr int32_t toast_dismissal_user_canceled = 0, toast_dismissal_application_hidden = 1,
                         toast_dismissal_timed_out = 2;

// A toast made from a loaded document. Subscriptions stay for the toast's
// life; the events run the handlers on the caller's thread (the system's).
class toast_notification {
public:
    explicit toast_notification(std::shared_ptr<const xml_document> content) : doc(std::move(content)) {}
    const xml_document& content() const { return *doc; }

    void add_activated(std::function<void(std::u16string_view arguments)> h);
    void add_dismissed(std::function<void(int32_t reason)> h);
    void add_failed(std::function<void(hresult error)> h);

    // The system's side.
    void activate(std::u16string_view arguments);
    void dismiss(int32_t reason);
    void fail(hresult error);

private:
    std::shared_ptr<const xml_document> doc;
    std::mutex lock;
    std::vector<std::function<void(std::u16string_view)>> activated;
    std::vector<std::function<void(int32_t)>> dismissed;
    std::vector<std::function<void(hresult)>> failed;
};

// ToastNotifier for one application user model id.
class toast_notifier {
public:
    explicit toast_notifier(std::u16string aumid) : id(std::move(aumid)) {}
    // e_invalidarg for an empty id or a toast without a loaded document.
    hresult show(const std::shared_ptr<toast_notification>& toast);

private:
    std::u16string id;
};

// The latest toast shown in this process (null before any), for the
// system's side.
std::shared_ptr<toast_notification> last_shown_toast();

// INotificationActivationCallback.
struct notification_user_input_data {
    const char16_t* key;
    const char16_t* value;
};
struct inotification_activation_callback : com::iunknown {
    virtual hresult activate(const char16_t* app_user_model_id, const char16_t* invoked_args,
                             const notification_user_input_data* data, uint32_t count) = 0;

protected:
    ~inotification_activation_callback() = default;
};
inline constexpr com::guid iid_inotification_activation_callback = {
    0x53E31837, 0x6600, 0x4A81, {0x93, 0x95, 0x75, 0xCF, 0xFE, 0x74, 0x6F, 0x94}};

}  // namespace wrt
