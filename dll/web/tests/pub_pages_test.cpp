// pub_pages_test.cpp: the shipped pages of pub\: their templates written in
// the user's language by the tray program's conversion, served by the web
// status server, and run in a headless Chromium: in a plain browser, and
// inside a stand-in of the console window (a frame whose message channel is
// the test's), where they post "ready" and the window messages, and ask the
// service only between "start_script" and "stop_script". The browser cases
// are skipped, saying so, where no Chromium is installed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "common/ini/ini_file.h"
#include "common/lang/ml.h"
#include "common/text/utf8.h"
#include "demon/pages/html_pages.h"
#include "dll/web/tests/headless_browser.h"
#include "dll/web/tests/web_fixture.h"

using namespace web_test;

namespace {

namespace fs = std::filesystem;

// The conversion writes its output under the name without "_tpl": console_tpl.htm becomes
// console.htm, which is the name the tests read and request. pages.css is not in the list because
// it is copied as it is and has no texts to fill in.
const char* const templates[] = {"console_tpl.htm", "text-console_tpl.htm", "analyzer_tpl.htm",
                                 "preferences_tpl.htm", "pages_tpl.js"};

// The console window as the pages see it: its message channel
// (postMessage, and "message" events carrying the window's strings), and a
// fetch that counts the page's requests; both are in place before the
// page's own scripts run.
constexpr const char* window_stand_in = R"(<html><body><pre id=result>waiting</pre><script>
const posted = [], calls = [], listeners = [];
window.fake_host = {
  postMessage(text) { posted.push(String(text)); },
  addEventListener(type, f) { if (type === 'message') listeners.push(f); }
};
function deliver(text) { listeners.forEach(f => f({data: text})); }
window.counting_fetch = function (w) {
  const real = w.fetch.bind(w);
  return function (url, options) { calls.push(String(url)); return real(url, options); };
};
const sleep = ms => new Promise(r => setTimeout(r, ms));
async function until(test, ms) { for (let t = 0; t < ms && !test(); t += 50) await sleep(50); }
async function show(page) {
  const html = await (await fetch(page)).text();
  const frame = document.createElement('iframe');
  frame.srcdoc = html.replace('<head>', '<head><script>window.chrome = window.chrome || {};' +
      'window.chrome.webview = parent.fake_host; window.fetch = parent.counting_fetch(window);<\/script>');
  document.body.appendChild(frame);
  await until(() => posted.includes('ready'), 5000);
  return frame;
}
function report(lines) { document.getElementById('result').textContent = '[' + lines.join('\n') + ']'; }
)";

// A test calls install_pages() first: it fills the pub folder, sets the driver's answers and
// starts the server. A browser test also calls have_browser() before that, since in_window() and
// dump_dom() need the path it leaves in "program".
class pub_pages : public web_fixture {
protected:
    // The shipped files in pub\ and the pages written from the templates
    // with the shipped English texts.
    void install_pages(const std::string& ini_extra = "")
    {
        // copy_file creates no folders, so the target must exist first. It also throws when the
        // target file is already there, so install_pages() can run once per test folder.
        fs::create_directories(data_dir() / "pub");
        for (const char* name : templates) fs::copy_file(fs::path(PUB_DIR) / name, data_dir() / "pub" / name);
        fs::copy_file(fs::path(PUB_DIR) / "pages.css", data_dir() / "pub" / "pages.css");
        fs::create_directories(root.path() / "c" / "lang");
        // The folder "c" below the test's root stands for drive C:, so this copy is the file the
        // engine loads below as C:\lang\varoml.txt.
        fs::copy_file(fs::path(PACKAGE_DIR) / "varoml.txt", root.path() / "c" / "lang" / "varoml.txt");
        cl::ML engine;
        cl::ml_language_list languages;
        // ASSERT_TRUE returns from the function it stands in, which is why install_pages() must
        // return void. The language loaded here has to be the one given as html_language below, or
        // the conversion would look for texts that were not loaded.
        ASSERT_TRUE(engine.load(u"C:\\lang\\varoml.txt", {0x409}, languages, false, nullptr, false));
        cl::ini_file global;
        global.set_file(u"C:\\ProgramData\\Tumo\\korvalune\\global.ini", false);
        demon::html_conversion c;
        c.data_dir = u"C:\\ProgramData\\Tumo\\korvalune\\";
        // The conversion object holds plain pointers to the ini file and the engine. Both are
        // declared before it, so they outlive it.
        c.global_ini = &global;
        c.engine = &engine;
        c.html_language = 0x409;
        demon::convert_html_templates(c);
        ASSERT_FALSE(demon::html_templates_missing(c));
        // The echo lets a test recognise its own request in a page: the command "ver" is shown as
        // "reply to ver". The commands are recorded under the lock because they arrive while the
        // test's thread waits for the browser.
        driver().on_text = [this](std::u16string_view command) {
            std::lock_guard<std::mutex> hold(lock);
            commands.emplace_back(command);
            return drvcall_test::text_answer(u"reply to " + std::u16string(command));
        };
        // The server starts last, when the pages are written and the driver's answers are set, so
        // that no request can meet a half-made folder.
        start_server(ini_extra);
    }

    std::string page(const std::string& name) const
    {
        // Binary mode keeps the byte order mark and the CR LF line ends, so the text can be
        // compared byte for byte with a served body. A file that cannot be opened gives an empty
        // string.
        std::ifstream in(data_dir() / "pub" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Runs the test's script against the stand-in of the console window
    // and answers what it reported (between "[" and "]").
    std::string in_window(const std::string& script, int budget_ms = 40000)
    {
        // The script runs in an async function so that it can use await. The page is served from
        // the same folder as the tested pages, so it has their origin, and a test can reach into
        // the frame's document. The budget has to cover the script's sleeps and waits: the
        // longest, the link test, can take about 30 s when each wait runs to its limit.
        write_file("pub/window_test.htm", std::string(window_stand_in) + "(async () => {\n" + script +
                                              "\n})();\n</script></body></html>\n");
        return reported(web_test::dump_dom(program, root.path() / "browser_profile", url("/window_test.htm"), "",
                                           budget_ms));
    }

    static std::string reported(const std::string& dom)
    {
        // The browser writes the attribute with quotes, though the source has id=result without
        // them. The opening mark is 18 characters long, counting the "[", hence the 18 below; an
        // empty report "[]" gives an empty string.
        const auto from = dom.find("<pre id=\"result\">["), to = dom.rfind("]</pre>");
        // A script that threw or ran out of time leaves "waiting", which has no brackets. The
        // whole DOM is then answered, so the failed comparison shows what the page looked like.
        if (from == std::string::npos || to == std::string::npos || to < from) return "no report in: " + dom;
        return dom.substr(from + 18, to - from - 18);
    }

    // The browser, or a skip.
    bool have_browser()
    {
        // The path is kept for the later browser runs. The skip itself stays in the test body,
        // because GTEST_SKIP returns only from the function it is written in.
        program = chromium_program();
        return !program.empty();
    }

    std::vector<std::u16string> driver_commands()
    {
        // Answers a copy, so the caller can walk through the list without holding the lock.
        std::lock_guard<std::mutex> hold(lock);
        return commands;
    }

    std::string program;
    // Guards "commands", which the driver's answer function appends to and driver_commands()
    // reads.
    std::mutex lock;
    std::vector<std::u16string> commands;
};

// Needs no browser: the files on disk are compared with what plain HTTP requests return.
TEST_F(pub_pages, templates_become_pages_in_the_users_language_that_the_server_serves)
{
    install_pages();
    struct row {
        const char* page;
        const char* title;
    } rows[] = {
        {"console.htm", "<title>Korvalune console</title>"},
        {"text-console.htm", "<title>Korvalune text console</title>"},
        {"analyzer.htm", "<title>Korvalune connections</title>"},
        {"preferences.htm", "<title>Korvalune preferences</title>"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.page);
        const std::string text = page(r.page);
        // Every marker has its text: none is left, none was missing.
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF<!DOCTYPE html>\r\n", 0), 0u);
        EXPECT_EQ(text.find("#ml_"), std::string::npos);
        EXPECT_EQ(text.find("String not found"), std::string::npos);
        EXPECT_NE(text.find(r.title), std::string::npos);
        EXPECT_NE(text.find("<script src=\"pages.js\"></script>"), std::string::npos);
        const reply got = get(std::string("/") + r.page);
        EXPECT_EQ(got.status, 200);
        // rfind with position 0 can match only at the start, so this is a prefix test; a charset
        // may follow the type.
        EXPECT_EQ(got.header("Content-Type").rfind("text/html", 0), 0u) << got.head;
        EXPECT_EQ(got.body, text);
    }
    // The shared script, with the frame's texts.
    const std::string script_text = page("pages.js");
    EXPECT_EQ(script_text.find("#ml_"), std::string::npos);
    EXPECT_NE(script_text.find("hide: \"Hide\",\r\n"), std::string::npos) << script_text;
    const reply script = get("/pages.js"), style = get("/pages.css");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type").rfind("text/javascript", 0), 0u) << script.head;
    EXPECT_EQ(script.body, script_text);
    EXPECT_EQ(style.status, 200);
    EXPECT_EQ(style.header("Content-Type").rfind("text/css", 0), 0u) << style.head;
    // A user who opens the server's address gets the console.
    const reply folder = get("/");
    EXPECT_EQ(folder.status, 200);
    EXPECT_EQ(folder.body, page("console.htm"));
    // Cuts the 11 characters of "/korvalune/" off the end and puts one slash back:
    // host:port/korvalune/ becomes host:port/. The address lies above the folder get() asks in, so
    // fetch() is given the full address.
    const std::string site = url("/").substr(0, url("/").size() - std::string("/korvalune/").size()) + "/";
    const reply root = fetch(site);
    EXPECT_EQ(root.status, 302);
    EXPECT_EQ(root.header("Location"), "/korvalune/");
}

TEST_F(pub_pages, in_a_browser_the_pages_ask_the_service_while_they_are_shown)
{
    if (!have_browser()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    install_pages();
    const fs::path profile = root.path() / "browser_profile";
    const std::string console = web_test::dump_dom(program, profile, url("/console.htm"));
    EXPECT_NE(console.find("reply to ver"), std::string::npos) << console;
    EXPECT_NE(console.find("reply to ports"), std::string::npos) << console;
    EXPECT_EQ(console.find("class=\"status error\""), std::string::npos) << console;
    // No connection followed: the analyzer says so.
    const std::string analyzer = web_test::dump_dom(program, profile, url("/analyzer.htm"));
    EXPECT_NE(analyzer.find("No connections."), std::string::npos) << analyzer;
}

TEST_F(pub_pages, the_console_in_the_window_polls_only_between_start_and_stop_and_moves_its_window)
{
    if (!have_browser()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    install_pages();
    // The drag from (100,100) to (80,105) must post "moveBy -20 5", and the grip's from 300 to 310
    // "sizeBy 10 10". The move to (50,50) comes after the button was released and must post
    // nothing. Moves and releases are sent to the frame's window, as a drag may leave the title
    // bar. The count at_stop is taken right after "stop_script", so requests already sent are not
    // held against the page.
    const std::string got = in_window(R"(
  const frame = await show('console.htm');
  const w = frame.contentWindow, d = frame.contentDocument;
  await sleep(3000);
  const before = calls.length;
  deliver('start_script');
  await until(() => d.getElementById('ports').textContent !== '', 5000);
  await sleep(4000);
  const running = calls.length;
  deliver('stop_script');
  const at_stop = calls.length;
  await sleep(6000);
  const after = calls.length;
  deliver('start_script');
  await sleep(3000);
  const resumed = calls.length;
  deliver('stop_script');
  // Dragging the title bar and the grip, a double click on the title bar
  // twice, the hide button.
  const mouse = (target, type, x, y) =>
      target.dispatchEvent(new w.MouseEvent(type, {bubbles: true, screenX: x, screenY: y}));
  const header = d.querySelector('header'), grip = d.querySelector('.grip');
  mouse(header, 'mousedown', 100, 100); mouse(w, 'mousemove', 80, 105); mouse(w, 'mouseup', 80, 105);
  mouse(w, 'mousemove', 50, 50);
  mouse(grip, 'mousedown', 300, 300); mouse(w, 'mousemove', 310, 310); mouse(w, 'mouseup', 310, 310);
  mouse(header, 'dblclick', 0, 0); mouse(header, 'dblclick', 0, 0);
  d.querySelector('header button.hide').click();
  report(['posted ' + posted.join('|'), 'screen ' + screen.availWidth + ' ' + screen.availHeight,
          'before start ' + before, 'polled ' + (running > before + 2), 'after stop ' + (after - at_stop),
          'resumed ' + (resumed > after), 'version ' + d.getElementById('version').textContent,
          'paths ' + [...new Set(calls)].join(' '), 'hosted ' + d.body.className]);
)");
    // The screen size depends on the machine, so it is read from the report itself: "screen 800
    // 600" gives "800 600", which the first double click must have posted as "resize 800 600". The
    // second one posts "restore_size".
    const auto screen = got.find("screen "), end = got.find('\n', screen);
    ASSERT_NE(screen, std::string::npos) << got;
    const std::string size = got.substr(screen + 7, end - screen - 7);
    // The whole report is compared, so an extra message or a changed order fails too. The paths
    // come from a Set, which keeps the order of first use: "ver" was asked before "ports".
    EXPECT_EQ(got, "posted ready|moveBy -20 5|sizeBy 10 10|resize " + size + "|restore_size|hide\n"
                   "screen " + size + "\n"
                   "before start 0\npolled true\nafter stop 0\nresumed true\nversion reply to ver\n"
                   "paths /korvalune/kez?ver /korvalune/kez?ports\nhosted hosted");
    for (const std::u16string& c : driver_commands()) EXPECT_TRUE(c == u"ver" || c == u"ports") << cl::to_utf8(c);
}

TEST_F(pub_pages, a_page_reached_by_a_link_in_the_shown_window_runs_until_the_window_hides)
{
    if (!have_browser()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    install_pages();
    // "posted" is emptied because show() waits for "ready", and the old page's would end that wait
    // at once. "listeners" is emptied so that the removed page gets no more messages. "calls"
    // keeps growing, so later requests are found by counting from "linked" and "hidden". The
    // second page gets no "start_script" of its own and must ask all the same; the third follows a
    // "stop_script" and must stay silent.
    const std::string got = in_window(R"(
  const first = await show('console.htm');
  deliver('start_script');
  await until(() => first.contentDocument.getElementById('ports').textContent !== '', 5000);
  // The link replaces the page; the window posts nothing to the next one.
  first.remove();
  listeners.length = 0;
  posted.length = 0;
  const linked = calls.length;
  const next = await show('analyzer.htm');
  await until(() => calls.slice(linked).some(u => u.includes('current_connections')), 5000);
  const started = calls.slice(linked).some(u => u.includes('current_connections'));
  // The window hides; shown again, a page waits for its "start_script".
  deliver('stop_script');
  next.remove();
  listeners.length = 0;
  posted.length = 0;
  const hidden = calls.length;
  await show('analyzer.htm');
  await sleep(5000);
  report(['started ' + started, 'after hiding ' + (calls.length - hidden)]);
)");
    EXPECT_EQ(got, "started true\nafter hiding 0");
}

TEST_F(pub_pages, the_text_console_sends_the_typed_line_and_repeats_it_only_while_shown)
{
    if (!have_browser()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    install_pages();
    // The line holds "&", "=" and "%20" so that wrong escaping shows: an unescaped "&" could split
    // the query, and a second decoding would turn "%20" into a blank. With "repeat" off, one
    // request must remain one for 5 s; with it on, at least two more must follow in the next 5 s.
    const std::string got = in_window(R"(
  const frame = await show('text-console.htm');
  const d = frame.contentDocument;
  deliver('start_script');
  d.getElementById('command').value = ' 1 help & x=1%20 ';
  d.getElementById('line').requestSubmit();
  await until(() => d.getElementById('output').textContent.includes('reply'), 5000);
  await sleep(5000);
  const once = calls.length;
  d.getElementById('repeat').checked = true;
  await sleep(5000);
  const repeating = calls.length;
  deliver('stop_script');
  const at_stop = calls.length;
  await sleep(6000);
  report(['once ' + once, 'repeated ' + (repeating > once + 1), 'after stop ' + (calls.length - at_stop),
          'first ' + d.getElementById('output').textContent.split('\n').slice(0, 2).join(' / ')]);
)");
    // The report is read from serialized HTML, hence "&gt;" and "&amp;" for the page's ">" and
    // "&". The first line is the page's echo of the command, the second the driver's reply.
    EXPECT_EQ(got, "once 1\nrepeated true\nafter stop 0\nfirst &gt; 1 help &amp; x=1%20 / reply to 1 help &amp; x=1%20");
    const std::vector<std::u16string> seen = driver_commands();
    ASSERT_FALSE(seen.empty());
    // The line reaches the driver as typed, without its outer blanks.
    for (const std::u16string& c : seen) EXPECT_EQ(c, u"1 help & x=1%20");
}

TEST_F(pub_pages, the_preferences_read_and_write_global_ini_when_shown)
{
    if (!have_browser()) GTEST_SKIP() << "no Chromium installed (Debian package chromium)";
    // "advanced" differs from what the page shows before it has loaded anything, so the script can
    // tell by it that the values have arrived. use_webwin=0 looks the same as the unloaded
    // checkbox and could not serve for that.
    install_pages("last_console_dialog=advanced\nuse_webwin=0\n");
    const std::string got = in_window(R"(
  const frame = await show('preferences.htm');
  const d = frame.contentDocument;
  const dialog = d.getElementById('last_console_dialog'), webwin = d.getElementById('use_webwin');
  await sleep(2000);
  const unshown = dialog.value + ' ' + webwin.checked + ' ' + calls.length;
  deliver('start_script');
  await until(() => dialog.value === 'advanced', 5000);
  const loaded = dialog.value + ' ' + webwin.checked;
  dialog.value = 'simple';
  webwin.checked = true;
  d.getElementById('preferences').requestSubmit();
  await until(() => d.getElementById('state').textContent !== '', 5000);
  report(['unshown ' + unshown, 'loaded ' + loaded, 'state ' + d.getElementById('state').textContent]);
)", 20000);
    // "unshown simple false 0" are the page's own defaults and no request: before "start_script"
    // the stored "advanced" must not appear.
    EXPECT_EQ(got, "unshown simple false 0\nloaded advanced false\nstate Saved.");
    // Read after the page has reported "Saved.", so both changed values must be in the file by
    // then; the ticked box is stored as 1.
    const std::string ini = read_file("global.ini");
    EXPECT_NE(ini.find("last_console_dialog=simple"), std::string::npos) << ini;
    EXPECT_NE(ini.find("use_webwin=1"), std::string::npos) << ini;
}

}  // namespace
