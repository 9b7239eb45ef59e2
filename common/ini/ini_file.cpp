// ini_file.cpp: the ini file on disk: reads scan the file, changes rewrite it
// through a temporary file; the file opening and temporary-file helpers that
// the cache shares.
#include "common/ini/ini_file.h"

#include "common/format/format.h"
#include "common/ini/ini_line.h"
#include "common/ini/ini_lines.h"
#include "common/ini/ini_trace.h"
#include "common/strutil/path.h"

namespace cl {

namespace {

// The source holds f by reference, so it must not outlive the file; the callers here pass it
// straight into one pass. A false from read_line only ends that pass: rewrite asks read_failed
// afterwards to tell a read error from the end of the file.
ini_line_source reader(ini_text_file& f)
{
    return [&f](std::u16string& line) { return f.read_line(line); };
}

ini_line_sink writer(ini_text_file& f)
{
    return [&f](std::u16string_view line) { return f.write_line(line); };
}

// Parts that a change does not use are empty views, which hold no character to refuse, so one test
// serves all four operations. lines is null except for set_section.
bool ansi_writable(const ini_rewrite& change)
{
    bool ok = ini_ansi_writable(change.section) && ini_ansi_writable(change.key) && ini_ansi_writable(change.value);
    if (change.lines)
        for (const std::u16string& line : *change.lines)
            ok = ok && ini_ansi_writable(line);
    return ok;
}

}  // namespace

std::unique_ptr<ini_text_file> ini_file::open_file(bool read_only, bool trace, ini_open_error& error)
{
    uint32_t code = 0;
    // Callers pass an uninitialised variable, so it gets a value before the storage is asked.
    error = ini_open_error::none;
    std::unique_ptr<ini_text_file> f = io().open(file_name, read_only, utf8, error, code);
    if (!f && trace && error != ini_open_error::not_found)
        trace_open_error(code);
    return f;
}

void ini_file::trace_open_error(uint32_t code)
{
    ini_trace_open_error(file_name, code);
}

bool ini_file::writable(std::u16string_view section, std::u16string_view key, std::u16string_view value)
{
    // A key "a=b" with value "1" is refused here, since its line "a=b=1" would read back as key
    // "a" with value "b=1".
    const bool ok = ini_section_writable(section) && ini_key_writable(key) && ini_value_writable(value);
    if (!ok)
        ini_trace_refused(file_name, section);
    return ok;
}

bool ini_file::writable(std::u16string_view section, const std::vector<std::u16string>& lines)
{
    // With no lines at all the section name alone decides.
    bool ok = ini_section_writable(section);
    for (const std::u16string& line : lines)
        ok = ok && ini_line_writable(line);
    if (!ok)
        ini_trace_refused(file_name, section);
    return ok;
}

bool ini_file::deletable(std::u16string_view section, std::u16string_view key)
{
    // Looser than writable: a section name with ']' passes, because a deletion needs only names
    // free of line ends and NUL. delete_section leaves key at its empty default, which passes too.
    const bool ok = ini_text_writable(section) && ini_text_writable(key);
    if (!ok)
        ini_trace_refused(file_name, section);
    return ok;
}

std::unique_ptr<ini_text_file> ini_file::create_temp_file(const ini_text_file& source, std::u16string* path)
{
    std::u16string made;
    // Cleared before the attempt, so that after a failure the caller holds an empty path and not
    // an old one.
    if (path)
        path->clear();
    // No separator is added before "ini", so path_dir has to return the folder with its trailing
    // one for the file to land beside the ini file.
    std::unique_ptr<ini_text_file> t = io().create_temp(path_dir(file_name) + u"ini", source, utf8, made);
    if (t && path)
        *path = made;
    return t;
}

void ini_file::set_file(std::u16string_view name, bool utf8_flag)
{
    // Nothing is opened here; the next read or change uses the new path.
    file_name.assign(name);
    utf8 = utf8_flag;
}

bool ini_file::read_string(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    ini_open_error error;
    std::unique_ptr<ini_text_file> f = open_file(true, true, error);
    // A file that cannot be opened and a missing key both give false. In the first case the scan
    // never runs and value keeps its content.
    return f && ini_scan_value(reader(*f), section, key, value);
}

bool ini_file::get_string(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    return read_string(section, key, value);
}

bool ini_file::get_string_fresh(std::u16string_view section, std::u16string_view key, std::u16string& value)
{
    // Goes through the virtual read_string, as get_string does, so an override of that one method
    // changes what both return.
    return read_string(section, key, value);
}

bool ini_file::get_section(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what)
{
    ini_open_error error;
    std::unique_ptr<ini_text_file> f = open_file(true, true, error);
    // The scan empties lines, but only once the file is open: after a failed open the caller's old
    // lines are still there, so the result must be checked first.
    return f && ini_scan_section(reader(*f), section, lines, what);
}

bool ini_file::get_section_names(std::vector<std::u16string>& names)
{
    ini_open_error error;
    std::unique_ptr<ini_text_file> f = open_file(true, true, error);
    if (!f)
        return false;
    ini_scan_section_names(reader(*f), names);
    // True means that the file could be opened, even when it holds no header.
    return true;
}

bool ini_file::get_section_fresh(std::u16string_view section, std::vector<std::u16string>& lines, uint32_t what)
{
    return get_section(section, lines, what);
}

bool ini_file::get_section_names_fresh(std::vector<std::u16string>& names)
{
    return get_section_names(names);
}

bool ini_file::has_section(std::u16string_view section)
{
    std::vector<std::u16string> scratch;
    // Both flags are set so that a section holding only comments counts as present. A header with
    // nothing below it gives an empty list and so false.
    return get_section(section, scratch, ini_comment_lines | ini_other_lines) && !scratch.empty();
}

bool ini_file::has_section_fresh(std::u16string_view section)
{
    return has_section(section);
}

uint32_t ini_file::section_count()
{
    std::vector<std::u16string> names;
    // Repeated headers count each time: "[a]", "[b]", "[A]" give 3. A file that cannot be opened
    // gives 0, the same as one without sections.
    return get_section_names(names) ? uint32_t(names.size()) : 0;
}

// The file is copied with the change into the temporary file, which takes
// the ini file's place only when every line was read and written: a file
// cut short by a full disk or a read error never replaces the ini file.
bool ini_file::rewrite(const ini_rewrite& change)
{
    ini_open_error error;
    std::unique_ptr<ini_text_file> source = open_file(false, true, error);
    if (!source)
        return false;
    // The copy keeps a file without a mark in the ANSI code page unless this
    // object writes UTF-8.
    if (!source->has_bom() && !utf8 && !ansi_writable(change)) {
        // Refused before the temporary file is made, so there is nothing to undo.
        ini_trace_refused(file_name, change.section);
        return false;
    }
    std::u16string temp_path;
    std::unique_ptr<ini_text_file> temp = create_temp_file(*source, &temp_path);
    if (!temp)
        return false;
    // The pass returns true when its writes succeeded, and a read error looks to it like the end
    // of the file. read_failed must therefore be asked after the pass, or a half-read file would
    // count as a complete copy.
    if (!ini_rewrite_lines(reader(*source), writer(*temp), change, source->has_bom()) || source->read_failed()) {
        ini_trace_write_errors(temp_path);
        return false;
    }
    // Both files are still open here; they are released only when the two pointers go out of
    // scope.
    if (!io().replace(*source, *temp)) {
        ini_trace_copy_error(temp_path, file_name);
        return false;
    }
    return true;
}

bool ini_file::put_string(std::u16string_view section, std::u16string_view key, std::u16string_view value,
                          bool schedule)
{
    // The check comes first, so a refused change never opens the file. The change holds views of
    // the caller's strings, which is enough because rewrite finishes before this returns.
    return writable(section, key, value) && rewrite({ini_rewrite_op::put_string, section, key, value, nullptr});
}

bool ini_file::delete_key(std::u16string_view section, std::u16string_view key)
{
    return deletable(section, key) && rewrite({ini_rewrite_op::delete_key, section, key, {}, nullptr});
}

bool ini_file::set_section(std::u16string_view section, const std::vector<std::u16string>& lines)
{
    // The change keeps a pointer to the caller's lines, valid for the length of this call.
    return writable(section, lines) && rewrite({ini_rewrite_op::set_section, section, {}, {}, &lines});
}

bool ini_file::delete_section(std::u16string_view section)
{
    return deletable(section) && rewrite({ini_rewrite_op::delete_section, section, {}, {}, nullptr});
}

}  // namespace cl
