// memory_storage.h: ini files held in memory for the tests of the ini
// classes: share modes between handles, time stamps that move on every
// write, and faults on demand (a write that fails after n lines, a failed
// replace, a file held open by someone else).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/ini/ini_storage.h"
#include "common/text/convert.h"

namespace ini_test {

// Keeps each file as a vector of lines in one map and plays the disk for the code under test.
// Opening a path copies its lines into a handle and counts that handle as reader or writer until
// its destructor runs. Lines written go into a handle's own vector, and replace is the step that
// moves a temporary's lines into the map. Tests seed and inspect files with write, text and
// remove, and set the public fault fields before the call that should fail. Every storage method
// locks the one mutex, and the handles must be destroyed before the storage, because their
// destructors use it.
struct memory_storage final : cl::ini_storage {
    struct file_data {
        std::vector<std::u16string> lines;
        bool utf8 = false;
        uint64_t time = 0;
        int readers = 0;
        int writers = 0;
        // Pairs the clock value with the number of lines, so a rewrite that keeps the line count
        // still gives a different stamp.
        cl::ini_file_stamp stamp() const { return {int64_t(time), int64_t(lines.size())}; }
    };

    struct handle final : cl::ini_text_file {
        memory_storage& owner;
        std::u16string path;        // empty for a temporary file
        bool writer;
        bool utf8;
        std::vector<std::u16string> lines;   // read from (the file) or written to (temporary)
        size_t pos = 0;
        handle(memory_storage& o, std::u16string p, bool w, bool u) : owner(o), path(std::move(p)), writer(w), utf8(u) {}
        ~handle() override
        {
            std::lock_guard l(owner.mutex);
            // A temporary has no entry in the map and was never counted, so there is no share
            // count to give back.
            if (path.empty())
                return;
            file_data& f = owner.files[path];
            (writer ? f.writers : f.readers)--;
        }
        bool read_line(std::u16string& line) override
        {
            // No lock is needed here: lines is this handle's private copy.
            if (pos >= lines.size())
                return false;
            line = lines[pos++];
            return true;
        }
        bool write_line(std::u16string_view line) override
        {
            std::lock_guard l(owner.mutex);
            // The budget is shared by all handles of the storage. With 2, two lines are accepted
            // and the third returns false; a negative value is never counted down.
            if (owner.lines_until_full == 0)
                return false;
            if (owner.lines_until_full > 0)
                --owner.lines_until_full;
            lines.emplace_back(line);
            return true;
        }
        bool is_utf8() const override { return utf8; }
        bool has_bom() const override { return utf8; }
        bool last_write_time(cl::ini_file_stamp& t) override
        {
            std::lock_guard l(owner.mutex);
            // Asks the stored file, not the copy made at opening, so a change made since then
            // shows up in the stamp.
            t = owner.files[path].stamp();
            return true;
        }
    };

    std::unique_ptr<cl::ini_text_file> open(std::u16string_view path, bool read_only, bool utf8,
                                            cl::ini_open_error& error, uint32_t& code) override
    {
        std::lock_guard l(mutex);
        // Counts attempts, including those that end in not_found or a sharing violation.
        ++opens;
        std::u16string p(path);
        auto it = files.find(p);
        if (it == files.end()) {
            if (read_only) {
                error = cl::ini_open_error::not_found;
                code = 2;
                return nullptr;
            }
            // Opening for writing creates the empty file at once, before any replace. The utf8
            // argument matters only here; an existing file keeps its own flag.
            it = files.emplace(p, file_data{}).first;
            it->second.utf8 = utf8;
            it->second.time = ++clock;
        }
        file_data& f = it->second;
        // Readers can share a file, but a writer needs it alone: with two readers open, a third
        // reader succeeds and a writer is refused.
        if (f.writers || (!read_only && f.readers)) {
            error = cl::ini_open_error::sharing_violation;
            code = 32;
            return nullptr;
        }
        (read_only ? f.readers : f.writers)++;
        auto h = std::make_unique<handle>(*this, p, !read_only, f.utf8);
        // A snapshot: later changes to the file do not reach a handle that is already open.
        h->lines = f.lines;
        return h;
    }

    std::unique_ptr<cl::ini_text_file> create_temp(std::u16string_view prefix, const cl::ini_text_file& like,
                                                   bool utf8, std::u16string& path) override
    {
        std::lock_guard l(mutex);
        if (no_temp)
            return nullptr;
        path = std::u16string(prefix) + u"1.tmp";
        // Since has_bom and is_utf8 return the same flag, a UTF-8 original gives a UTF-8
        // temporary, and for any other the caller's choice decides.
        return std::make_unique<handle>(*this, std::u16string(), true, like.has_bom() ? like.is_utf8() : utf8);
    }

    bool replace(cl::ini_text_file& target, cl::ini_text_file& temp) override
    {
        std::lock_guard l(mutex);
        // A refused replace leaves the lines, the clock and copies as they were.
        if (fail_copy)
            return false;
        // The casts are unchecked, so both arguments must be handles made by this storage.
        auto& t = static_cast<handle&>(target);
        file_data& f = files[t.path];
        f.lines = static_cast<handle&>(temp).lines;
        f.utf8 = static_cast<handle&>(temp).utf8;
        f.time = ++clock;
        ++copies;
        return true;
    }

    bool last_write_time(std::u16string_view path, cl::ini_file_stamp& t) override
    {
        std::lock_guard l(mutex);
        auto it = files.find(std::u16string(path));
        if (it == files.end())
            return false;
        t = it->second.stamp();
        return true;
    }

    // The file as text, lines ended by "\n"; "<none>" when missing.
    std::string text(const std::u16string& path)
    {
        std::lock_guard l(mutex);
        auto it = files.find(path);
        if (it == files.end())
            return "<none>";
        std::string out;
        for (const auto& line : it->second.lines)
            out += cl::to_multibyte(cl::cp_utf8, line) + "\n";
        return out;
    }

    // Another program writes the file.
    void write(const std::u16string& path, const std::string& text)
    {
        std::lock_guard l(mutex);
        file_data& f = files[path];
        f.lines.clear();
        size_t start = 0;
        // A last line without "\n" counts too: "a\nb" and "a\nb\n" both give two lines, while
        // empty text gives none.
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            if (nl == std::string::npos)
                nl = text.size();
            f.lines.push_back(cl::to_wide(cl::cp_utf8, text.substr(start, nl - start)));
            start = nl + 1;
        }
        f.time = ++clock;
    }

    void remove(const std::u16string& path)
    {
        std::lock_guard l(mutex);
        files.erase(path);
    }

    // Not recursive: code that holds it must not destroy a handle or call another locking method.
    std::mutex mutex;
    std::map<std::u16string, file_data> files;
    // Raised before use, so the first change is stamped 101.
    uint64_t clock = 100;
    int opens = 0;
    int copies = 0;
    long lines_until_full = -1;   // -1: the disk never fills
    bool no_temp = false;
    bool fail_copy = false;
};

}  // namespace ini_test
