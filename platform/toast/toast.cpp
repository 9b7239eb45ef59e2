// toast.cpp: documents checked with pugixml, toasts recorded in the machine
// root (and on the X11 desktop shown by its notification server), their
// events run in subscription order.
#include "platform/toast/toast.h"

#include <pugixml.hpp>

#include <fstream>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/toast/desktop_notify.h"

namespace wrt {
namespace {

std::mutex shown_lock;
std::shared_ptr<toast_notification> shown;

template <class H, class... A>
void run_all(std::mutex& lock, const std::vector<H>& handlers, A&&... args)
{
    std::vector<H> copy;
    {
        std::lock_guard<std::mutex> hold(lock);
        copy = handlers;
    }
    for (const H& h : copy) h(args...);
}

// Every '&' begins a reference: a predefined entity or a character
// reference. The parser passes a bare '&' through; the system's refuses it.
bool references_well_formed(std::string_view text)
{
    for (size_t at = text.find('&'); at != std::string_view::npos; at = text.find('&', at + 1)) {
        const size_t end = text.find(';', at);
        if (end == std::string_view::npos) return false;
        const std::string_view name = text.substr(at + 1, end - at - 1);
        if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos") continue;
        const bool hex = name.size() > 2 && name[0] == '#' && name[1] == 'x';
        const std::string_view digits = name.substr(hex ? 2 : 1);
        if (name.size() < 2 || name[0] != '#' || digits.empty() || digits.size() > 6) return false;
        for (char c : digits)
            if (!(c >= '0' && c <= '9') && !(hex && ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))) return false;
    }
    return true;
}

}  // namespace

hresult xml_document::load_xml(std::u16string_view xml)
{
    std::string utf8;
    if (!machine::to_utf8(xml, utf8)) return xml_e_malformed;
    if (!references_well_formed(utf8)) return xml_e_malformed;
    pugi::xml_document parsed;
    const pugi::xml_parse_result r = parsed.load_buffer(utf8.data(), utf8.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!r || !parsed.document_element()) return xml_e_malformed;
    text = xml;
    return com::s_ok;
}

void toast_notification::add_activated(std::function<void(std::u16string_view)> h)
{
    std::lock_guard<std::mutex> hold(lock);
    activated.push_back(std::move(h));
}

void toast_notification::add_dismissed(std::function<void(int32_t)> h)
{
    std::lock_guard<std::mutex> hold(lock);
    dismissed.push_back(std::move(h));
}

void toast_notification::add_failed(std::function<void(hresult)> h)
{
    std::lock_guard<std::mutex> hold(lock);
    failed.push_back(std::move(h));
}

void toast_notification::activate(std::u16string_view arguments) { run_all(lock, activated, arguments); }
void toast_notification::dismiss(int32_t reason) { run_all(lock, dismissed, reason); }
void toast_notification::fail(hresult error) { run_all(lock, failed, error); }

hresult toast_notifier::show(const std::shared_ptr<toast_notification>& toast)
{
    if (id.empty() || !toast || toast->content().get_xml().empty()) return com::e_invalidarg;
    std::string aumid, document;
    machine::to_utf8(id, aumid);
    machine::to_utf8(toast->content().get_xml(), document);
    const std::string line = "toast " + aumid + " " + document + "\n";
    {
        std::lock_guard<std::mutex> hold(shown_lock);
        std::ofstream log(machine::root_path() / "toasts.log", std::ios::app | std::ios::binary);
        log.write(line.data(), std::streamsize(line.size()));
        shown = toast;
    }
    detail::desktop_show(id, toast);
    return com::s_ok;
}

std::shared_ptr<toast_notification> last_shown_toast()
{
    std::lock_guard<std::mutex> hold(shown_lock);
    return shown;
}

}  // namespace wrt
