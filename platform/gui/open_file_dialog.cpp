// open_file_dialog.cpp: the open-file dialog answered from its script file
// in the machine root.
#include "platform/gui/open_file_dialog.h"

#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "platform/machine/root.h"
#include "platform/machine/text.h"
#include "platform/win32/file/file.h"

namespace gui {

namespace {

// Answers an open-file request from a script instead of showing a chooser. take_answer removes the
// first line of the script, and get_open_file_name_w turns it into a path, checks it and copies it
// to the caller's buffer. The lock spans reading and rewriting the script, so two threads cannot
// take the same line. A line once taken is used up, even when a later check rejects it.
std::mutex script_lock;

// The first line of the script, removed from it; empty without one.
std::string take_answer()
{
    std::lock_guard guard(script_lock);
    const std::filesystem::path path = open_file_script_path();
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::stringstream all;
    all << in.rdbuf();
    in.close();
    std::string rest = all.str(), first;
    const size_t end = rest.find('\n');
    // Without a '\n' the whole text is the answer and nothing remains. "a\r\nb\n" gives "a\r",
    // trimmed below, and leaves "b\n".
    first = rest.substr(0, end);
    rest = end == std::string::npos ? std::string() : rest.substr(end + 1);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << rest;
    if (!first.empty() && first.back() == '\r') first.pop_back();
    return first;
}

}  // namespace

std::filesystem::path open_file_script_path() { return machine::root_path() / "dialogs" / "open_file.txt"; }

bool get_open_file_name_w(open_file_name_w* ofn)
{
    if (!ofn || !ofn->file || ofn->max_file == 0) return false;
    const std::string answer = take_answer();
    if (answer.empty() || answer == "cancel") return false;
    std::u16string path;
    if (!machine::to_utf16(answer, path)) return false;
    // "a.txt" with the folder "C:\docs" becomes "C:\docs\a.txt"; "sub\a.txt" has a backslash and
    // is taken as it stands.
    const bool bare = path.find(u'\\') == std::u16string::npos && path.find(u':') == std::u16string::npos;
    if (bare) {
        std::u16string folder = ofn->initial_dir ? ofn->initial_dir : u"";
        if (!folder.empty() && folder.back() != u'\\') folder += u'\\';
        path = folder + path;
    }
    if ((ofn->flags & ofn_filemustexist) != 0) {
        const uint32_t attributes = win::get_file_attributes_w(path.c_str());
        if (attributes == win::invalid_file_attributes || (attributes & win::file_attribute_directory)) return false;
    }
    if (path.size() + 1 > ofn->max_file) return false;
    std::memcpy(ofn->file, path.c_str(), (path.size() + 1) * sizeof(char16_t));
    const size_t slash = path.find_last_of(u'\\');
    ofn->file_offset = uint16_t(slash == std::u16string::npos ? 0 : slash + 1);
    const size_t dot = path.find_last_of(u'.');
    // For "C:\docs\a.txt" the name starts at 8 and the extension at 10. A dot before the name, as
    // in "C:\v1.2\readme", does not count and gives 0.
    ofn->file_extension = uint16_t(dot == std::u16string::npos || dot < ofn->file_offset ? 0 : dot + 1);
    return true;
}

}  // namespace gui
