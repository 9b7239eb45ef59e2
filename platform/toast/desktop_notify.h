// desktop_notify.h: toasts shown by the desktop's notification server
// (org.freedesktop.Notifications on the session bus) while the programs run
// on the X11 desktop; a click on one and its closing come back as the
// toast's Activated and Dismissed events, a server's refusal as Failed.
#pragma once

#include <memory>
#include <string_view>

namespace wrt {

class toast_notification;

namespace detail {

// Hands the toast to the desktop's notification server when the program
// runs on the X11 desktop and the session bus is named; the server is asked
// on a thread of its own, so that a slow one never holds the caller. Where
// no server answers on the bus, nothing is shown and no event comes.
void desktop_show(std::u16string_view aumid, const std::shared_ptr<toast_notification>& toast);
// Waits until every toast handed over before the call went to the server or
// found none (at most timeout_ms); false when that time passed first.
bool desktop_sync(int timeout_ms);

}  // namespace detail
}  // namespace wrt
