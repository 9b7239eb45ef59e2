// upgrade_dialogs.cpp: the confirmation and progress windows and the
// installer download.
#include "demon/update/upgrade_dialogs.h"

#include <algorithm>
#include <limits>

#include "common/file/files.h"
#include "common/file/folders.h"
#include "common/format/format.h"
#include "common/format/tformat.h"
#include "common/http_client/http_request.h"
#include "common/trace/tracer.h"
#include "common/xml/xml_doc.h"
#include "demon/update/version_node.h"
#include "platform/gui/dialog.h"
#include "platform/gui/window_system.h"
#include "platform/http/client/winhttp.h"
#include "platform/shell/shell_execute.h"
#include "platform/win32/file/file.h"

namespace demon {

namespace {

constexpr uint32_t welcome_limit = 4u << 20;
// Also sets how often a download looks at its pause and cancel flags, which is once per chunk.
constexpr uint32_t chunk_size = 4096;
// The folder below the user's data folder that downloads go to: the
// user's own, where no other account may put a program of its choice.
constexpr char16_t download_folder[] = u"download\\";

// The content length of the response headers; 0 when absent or unreadable.
uint64_t content_length(winhttp::hinternet request)
{
    // The first query passes no buffer and only learns the size, which is in bytes. The text is
    // UTF-16, so 200 bytes give a buffer of 101 characters, one of them spare.
    uint32_t size = 0;
    winhttp::query_headers(request, winhttp::query_raw_headers_crlf, nullptr, nullptr, &size, nullptr);
    if (size == 0) return 0;
    std::u16string raw(size / 2 + 1, u'\0');
    if (!winhttp::query_headers(request, winhttp::query_raw_headers_crlf, nullptr, raw.data(), &size, nullptr))
        return 0;
    // Cuts the text to the size the second query reported, dropping the spare character.
    raw.resize(size / 2);
    const std::u16string name = u"content-length:";
    // Walks the headers line by line; a last line without a line feed runs to the end of the text.
    // The first content-length line decides the result.
    for (size_t at = 0; at < raw.size();) {
        size_t end = raw.find(u'\n', at);
        if (end == std::u16string::npos) end = raw.size();
        std::u16string line = raw.substr(at, end - at);
        at = end + 1;
        if (line.size() < name.size()) continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            char16_t c = line[i];
            // Header names are case-insensitive, so ASCII capitals are lowered before the
            // comparison with the lower-case name.
            if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
            same = c == name[i];
        }
        if (!same) continue;
        uint64_t value = 0;
        bool digits = false;
        for (size_t i = name.size(); i < line.size(); ++i) {
            const char16_t c = line[i];
            // Skips the blanks after the colon and the carriage return that is left because lines
            // are split at the line feed.
            if (c == u' ' || c == u'\t' || c == u'\r') continue;
            // A foreign character or a value that could overflow 64 bits makes the length unknown.
            // The caller treats 0 as "no length": it then moves no progress bar and compares no
            // total.
            if (c < u'0' || c > u'9' || value > (std::numeric_limits<uint64_t>::max() - 9) / 10) return 0;
            value = value * 10 + uint64_t(c - u'0');
            digits = true;
        }
        return digits ? value : 0;
    }
    return 0;
}

// Letters, digits, '.', '-' and '_' only, and not "." or "..".
bool safe_file_part(std::u16string_view text)
{
    // Both names consist of permitted characters only, so the loop below would let them through.
    // Slashes, backslashes and colons fail in the loop.
    if (text == u"." || text == u"..") return false;
    for (char16_t c : text)
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || c == u'.' ||
              c == u'-' || c == u'_'))
            return false;
    return true;
}

// Closes the WinHTTP handles of one download in reverse order.
struct http_handles {
    // The handles start as null so that an early return closes just those already opened.
    winhttp::hinternet session = nullptr, connection = nullptr, request = nullptr;
    ~http_handles()
    {
        for (winhttp::hinternet h : {request, connection, session})
            if (h) winhttp::close_handle(h);
    }
};

}  // namespace

uint32_t download_percent(uint64_t total, uint64_t length)
{
    // An unknown length gives 0, which also keeps the divisions below from dividing by zero.
    if (length == 0) return 0;
    // Also covers a body longer than announced, so the result never exceeds 100.
    if (total >= length) return 100;
    // The product total * 100 fits in 64 bits here. 4096 of 16384 bytes give 25, and 999 of 1000
    // give 99, since the division rounds down; 100 appears only once the length is reached.
    if (total <= std::numeric_limits<uint64_t>::max() / 100) return uint32_t(total * 100 / length);
    // Past 2^64 / 100 bytes: length / 100 is at least that large, and the
    // quotient is kept below 100 until the end.
    return uint32_t(std::min<uint64_t>(total / (length / 100), 99));
}

void build_confirm_template(cl::dlgbox_template& t, bool upgrade, std::u16string_view welcome)
{
    // The flag chooses the title, the question and the confirming button with its id. The
    // declining button has the same id in both forms, so confirm_proc needs no mode to handle it.
    t.reset();
    t.set_size(352, 251);
    t.set_title(upgrade ? u"Korvalune Upgrade" : u"Korvalune Downgrade");
    t.add_static(0x10000003, 7, 7, 20, 20, id_icon, u"IDR_0MAIN");
    t.add_static(0x10030000, 35, 12, 340, 27, id_question,
                 upgrade ? u"A new version is available, would you like to upgrade?"
                         : u"You are going to downgrade to the previous version. Are you sure?");
    if (upgrade)
        t.add_button(0x10010001, 205, 230, 60, 14, id_upgrade_confirm, u"Upgrade");
    else
        t.add_button(0x10010001, 205, 230, 60, 14, id_downgrade_confirm, u"Downgrade");
    t.add_button(0x10010000, 285, 230, 60, 14, id_decline, upgrade ? u"Not Now" : u"Cancel");
    t.add_edit(0x10B30884, 5, 35, 340, 157, id_welcome, welcome);
}

void build_progress_template(cl::dlgbox_template& t, bool upgrade)
{
    t.reset();
    t.set_size(352, 251);
    t.set_title(upgrade ? u"Upgrade Progress" : u"Downgrade Progress");
    t.add_static(0x10030000, 50, 25, 100, 20, id_progress_label,
                 upgrade ? u"Downloading Upgrade..." : u"Downloading Downgrade...");
    t.add_progress_bar(0x50000000, 50, 40, 250, 20, id_progress);
    // Shares id_decline with the confirmation window, but here ProgressDialogProc receives it and
    // asks before it cancels.
    t.add_button(0x10010000, 285, 230, 60, 14, id_decline, u"Cancel");
}

std::u16string read_welcome_text(const std::u16string& path)
{
    std::string bytes;
    // A file that cannot be read gives the same empty text as an empty file, and show_confirm then
    // opens no window.
    if (!cl::read_file(path, bytes, welcome_limit)) return {};
    return widen(bytes);
}

// Download threads use this object's environment and counter, so they must have ended before its
// members go away.
upgrade_dialogs::~upgrade_dialogs() { wait_downloads(); }

void upgrade_dialogs::wait_downloads() { threads.join_all(); }

intptr_t upgrade_dialogs::show_upgrade_window() { return show_confirm(true); }
intptr_t upgrade_dialogs::show_downgrade_window() { return show_confirm(false); }

intptr_t upgrade_dialogs::show_confirm(bool upgrade)
{
    const char16_t* file = upgrade ? u"Welcome_text.txt" : u"Downgrade_Welcome_Window_Text.txt";
    const std::u16string welcome = read_welcome_text(env.install_dir + file);
    // Without a text to show, the window is not opened and the result is 0, the same as when the
    // user declines.
    if (welcome.empty()) {
        cl::trace_format(&cl::msg_tracer, "Failed to read the %? file.\n", file);
        return 0;
    }
    cl::dlgbox_template t(0, 0);
    build_confirm_template(t, upgrade, welcome);
    const uint8_t* built = t.build();
    if (!built) return 0;
    // The context can live on the stack because the dialog is modal: the call below returns only
    // after the dialog has ended, so the pointer given to confirm_proc stays valid.
    confirm_context context{this, upgrade};
    const intptr_t result = gui::dialog_box_indirect_param_w(nullptr, built, nullptr, confirm_proc,
                                                             reinterpret_cast<gui::lparam>(&context));
    // A dialog that could not be created reports a negative value, which is folded into 0, so
    // callers see just 0 or the positive confirmation.
    return result > 0 ? result : 0;
}

intptr_t upgrade_dialogs::confirm_proc(gui::hwnd dialog, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_initdialog) {
        // Keeps the context pointer with the dialog, since later messages do not carry it.
        gui::set_window_long_ptr_w(dialog, gui::dwlp_user, l);
        return 1;
    }
    if (message != gui::wm_command) return 0;
    auto* context = reinterpret_cast<confirm_context*>(gui::get_window_long_ptr_w(dialog, gui::dwlp_user));
    // Messages can arrive before wm_initdialog has stored the pointer.
    if (!context) return 0;
    // The low word of a WM_COMMAND holds the control id; the high word is the notification code
    // and must be masked off.
    const int32_t id = int32_t(w & 0xFFFF);
    if (id == id_system_cancel || id == id_decline) {
        gui::end_dialog(dialog, 0);
        return 1;
    }
    // The confirming button counts only in the mode it belongs to. The result 1 means that the
    // user confirmed, whatever becomes of the download, because the return value of
    // run_progress_dialog is not used.
    if ((context->upgrade && id == id_upgrade_confirm) || (!context->upgrade && id == id_downgrade_confirm)) {
        gui::end_dialog(dialog, 1);
        {
            // The mode must be stored before the progress dialog runs: run_progress_dialog and
            // init_progress read it back for their texts and for the version node. The lock is
            // released before that dialog opens, as both take it again.
            std::lock_guard<std::mutex> guard(context->self->mode_lock);
            context->self->upgrade_mode = context->upgrade;
        }
        // The confirmation window stays until the progress window has ended.
        context->self->run_progress_dialog();
        return 1;
    }
    return 0;
}

bool upgrade_dialogs::run_progress_dialog()
{
    bool upgrade;
    {
        std::lock_guard<std::mutex> guard(mode_lock);
        upgrade = upgrade_mode;
    }
    cl::dlgbox_template t(0, 0);
    build_progress_template(t, upgrade);
    const uint8_t* built = t.build();
    if (!built) return false;
    // The control block is shared because a cancelled dialog closes at once, while the download
    // thread may still be waiting for data. The thread's own reference keeps the flags and the
    // lock alive after this context is gone.
    progress_context context{this, std::make_shared<control>()};
    return gui::dialog_box_indirect_param_w(nullptr, built, nullptr, ProgressDialogProc,
                                            reinterpret_cast<gui::lparam>(&context)) > 0;
}

intptr_t upgrade_dialogs::ProgressDialogProc(gui::hwnd dialog, uint32_t message, gui::wparam w, gui::lparam l)
{
    if (message == gui::wm_initdialog) {
        gui::set_window_long_ptr_w(dialog, gui::dwlp_user, l);
        auto* context = reinterpret_cast<progress_context*>(l);
        // init_progress may end the dialog itself when there is no versions document to work from.
        context->self->init_progress(dialog, context->ctl);
        return 1;
    }
    auto* context = reinterpret_cast<progress_context*>(gui::get_window_long_ptr_w(dialog, gui::dwlp_user));
    if (!context) return 0;
    // The download thread posts this only after the finished file has its final name. The result 1
    // makes run_progress_dialog return true.
    if (message == wm_download_done) {
        gui::end_dialog(dialog, 1);
        return 1;
    }
    if (message != gui::wm_command) return 0;
    const int32_t id = int32_t(w & 0xFFFF);
    if (id != id_system_cancel && id != id_decline) return 0;
    control& ctl = *context->ctl;
    // The download thread takes the same lock after each chunk, so holding it here is what makes
    // that thread wait.
    std::unique_lock<std::mutex> guard(ctl.lock);
    ctl.pause = true;
    // The lock stays held while the question is on screen: the download
    // stops at its next chunk.
    const int32_t answer = gui::message_box_w(nullptr, u"Do you really want to cancel?", u"Confirmation",
                                              gui::mb_yesno);
    ctl.pause = false;
    if (answer == gui::idyes) {
        // Sets the flag and closes the window without joining the thread, which sees the flag
        // after its current chunk and then deletes its partial file itself.
        ctl.cancel = true;
        ctl.wake.notify_all();
        gui::end_dialog(dialog, 0);
        return 1;
    }
    // After a "no" the download goes on from where it stood; nothing is fetched again.
    ctl.wake.notify_all();
    return 0;
}

bool upgrade_dialogs::init_progress(gui::hwnd dialog, const std::shared_ptr<control>& ctl)
{
    gui::hwnd bar = gui::get_dlg_item(dialog, id_progress);
    // The range of 0 to 100 matches what download_percent returns, so the thread can post its
    // result unchanged.
    gui::send_message_w(bar, gui::pbm_setrange, 0, gui::progress_range(0, 100));
    gui::send_message_w(bar, gui::pbm_setpos, 0, 0);
    cl::http_request versions;
    // Runs inside wm_initdialog, so the request is finished before the dialog handles further
    // messages and before a download thread exists.
    versions.execute(update_origin() + u"/ml/versions.xml");
    if (versions.response.empty()) {
        gui::message_box_w(nullptr, u"The response is empty", u"Error", gui::mb_ok);
        gui::end_dialog(dialog, 0);
        return false;
    }
    bool upgrade;
    {
        std::lock_guard<std::mutex> guard(mode_lock);
        upgrade = upgrade_mode;
    }
    cl::xml_doc doc;
    version_info version;
    // An upgrade takes the version from the "release" node and a downgrade from "previous". The
    // mode is copied under its lock first, so the whole request is built for one mode.
    if (doc.load_xml(versions.response, false))
        version = read_version_node(cl::xml_doc::child_node(product_node(doc), upgrade ? "release" : "previous"));
    auto request = std::make_unique<download_request>();
    // The same version text names the file on the server here and the local installer in
    // download_thread.
    request->address = update_origin() + u"/ml/release/korvalune-v" + version.text + u".exe";
    request->version = version.text;
    request->window = dialog;
    request->bar = bar;
    request->upgrade = upgrade;
    request->ctl = ctl;
    start_download(std::move(request));
    return true;
}

void upgrade_dialogs::start_download(std::unique_ptr<download_request> request)
{
    // The request belongs to the thread from here on.
    auto shared = std::make_shared<std::unique_ptr<download_request>>(std::move(request));
    // The thread body is a std::function, which must be copyable, and a lambda holding a
    // unique_ptr is not. The shared_ptr around it makes the lambda copyable, and the thread moves
    // the request out when it runs.
    threads.start([this, shared] { download_thread(std::move(*shared)); });
}

void upgrade_dialogs::download_thread(std::unique_ptr<download_request> request)
{
    // Refers into the request, which this function owns until it returns.
    const std::u16string& address = request->address;
    // Writes a trace line and returns nothing, so a failing step can report and leave in one
    // statement. Handles opened so far are closed by http_handles.
    auto fail = [](const char* text) { cl::trace_format(&cl::msg_tracer, "%?\n", text); };
    // The version text names the file in the download folder: one that
    // could lead out of the folder is refused before anything is fetched.
    if (!safe_file_part(request->version)) {
        cl::trace_format(&cl::msg_tracer, "Failed to download file. URL: %?\n", address);
        return;
    }
    http_handles h;
    h.session = winhttp::open(u"DownloadApp/1.0", winhttp::access_type_default_proxy, nullptr, nullptr, 0);
    if (!h.session) return fail("Failed to open internet session.");
    cl::url_parts parts;
    cl::http_request::split_url(parts, address);
    // The port must be checked before the call below narrows it to 16 bits: 65536 would otherwise
    // become 0. Only http and https addresses go on.
    if (parts.host.empty() || parts.host.size() > 256 || parts.path.size() > 1024 || parts.port <= 0 ||
        parts.port > 65535 || (parts.scheme != u"http" && parts.scheme != u"https"))
        return fail("Failed to crack URL.");
    h.connection = winhttp::connect(h.session, parts.host.c_str(), uint16_t(parts.port), 0);
    if (!h.connection) return fail("Failed to connect to the server.");
    h.request = winhttp::open_request(h.connection, u"GET", parts.path.c_str(), u"HTTP/1.1", nullptr, nullptr,
                                      parts.scheme == u"https" ? winhttp::flag_secure : 0);
    if (!h.request) return fail("Failed to open HTTP request.");
    if (!winhttp::send_request(h.request, nullptr, 0, nullptr, 0, 0, 0)) return fail("Failed to send HTTP request.");
    if (!winhttp::receive_response(h.request, nullptr)) return fail("Failed to receive HTTP response.");
    uint32_t status = 0, status_size = sizeof status;
    // A status that cannot be read becomes 0, which the range test below refuses like an error
    // answer.
    if (!winhttp::query_headers(h.request, winhttp::query_status_code | winhttp::query_flag_number, nullptr, &status,
                                &status_size, nullptr))
        status = 0;
    // Only a success carries the installer; an error page is never started.
    if (status < 200 || status > 299) {
        cl::trace_format(&cl::msg_tracer, "Failed to download file. URL: %? (HTTP status %?)\n", address, status);
        return;
    }
    // 0 means that the server announced no length; the end of the data is then the only sign of
    // completion.
    const uint64_t length = content_length(h.request);

    const std::u16string folder = env.user_dir + download_folder;
    cl::create_directories(folder);
    // Gives each download of this object its own partial file, such as download1.part and
    // download2.part. One that is still winding down after a cancel therefore does not collide
    // with the next.
    const uint32_t serial = ++downloads;
    // A download of its own name until it is whole; then it takes the
    // installer's name.
    const std::u16string partial = folder + cl::format(u"download%?.part", serial);
    const std::u16string target = folder + u"korvalune-v" + request->version + u".exe";
    // create_always empties a partial file left under the same name by an earlier run, so old
    // bytes cannot end up in the new installer.
    win::handle file = win::create_file_w(partial.c_str(), win::generic_write, 0, nullptr, win::create_always,
                                          win::file_attribute_normal, nullptr);
    if (file == win::invalid_handle_value) return fail("Failed to open file for writing and make executable.");
    // The file is opened without sharing, so it must be closed before it can be deleted.
    auto discard = [&] {
        win::close_handle(file);
        win::delete_file_w(partial.c_str());
    };

    uint64_t total = 0;
    bool broken = false;
    std::vector<uint8_t> buffer(chunk_size);
    for (;;) {
        uint32_t got = 0;
        // A failed read differs from a successful read of 0 bytes: the first marks the download as
        // broken, the second is the normal end of the data.
        if (!winhttp::read_data(h.request, buffer.data(), chunk_size, &got)) {
            broken = true;
            break;
        }
        if (got == 0) break;
        uint32_t written = 0;
        // A short write counts as a failure, because continuing would leave a gap in the
        // installer.
        if (!win::write_file(file, buffer.data(), got, &written, nullptr) || written != got) {
            broken = true;
            break;
        }
        total += got;
        // Posted: the window thread may be asking its question and must
        // never wait for this thread.
        if (length) gui::post_message_w(request->bar, gui::pbm_setpos, download_percent(total, length), 0);
        // Blocks here while the cancel question is on screen, since the window thread holds this
        // lock until it has an answer.
        std::unique_lock<std::mutex> guard(request->ctl->lock);
        request->ctl->wake.wait(guard, [&] { return !request->ctl->pause; });
        if (request->ctl->cancel) {
            // The lock is released before the file is closed and deleted, so the window thread
            // need not wait for file work.
            guard.unlock();
            discard();
            return;
        }
    }
    // Complete: data came, no read or write broke off, and the announced
    // length (when there was one) was reached.
    if (total == 0 || broken || (length && total != length)) {
        cl::trace_format(&cl::msg_tracer, "Failed to download file. URL: %?\n", address);
        discard();
        return;
    }
    // The rename needs the handle closed first. A failing close also counts as a failed download,
    // and the partial file is deleted. An installer already present under the target name is
    // replaced.
    const bool closed = win::close_handle(file);
    if (!closed || !win::move_file_ex_w(partial.c_str(), target.c_str(), win::movefile_replace_existing)) {
        cl::trace_format(&cl::msg_tracer, "Failed to download file. URL: %?\n", address);
        win::delete_file_w(partial.c_str());
        return;
    }
    // The progress window is told first, then the main window is asked to close, and the installer
    // starts last, from the closed and renamed file.
    gui::post_message_w(request->window, wm_download_done, 0, 0);
    env.close_main_window();
    // The switch follows the mode stored in the request when the download began, so a later change
    // of upgrade_mode does not affect it.
    win::shell_execute_w(nullptr, u"open", target.c_str(), request->upgrade ? u"-update" : u"-downgrade", nullptr,
                         win::sw_shownormal);
}

}  // namespace demon
