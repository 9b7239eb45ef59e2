// ini_uni_storage.cpp: the default storage of the ini objects: Unicode text
// files of the library (any of the six encodings), opened with the share
// mode that keeps other writers out, and replaced whole by a rename.
#include "common/ini/ini_storage.h"

#include <atomic>

#include "common/file/file_os.h"
#include "common/file/uni_file.h"
#include "common/strutil/path.h"
#include "common/sync/build.h"
#include "common/time/tick.h"
#if KORVALUNE_KERNEL
#include "platform/nt/irql.h"
#endif

namespace cl {

namespace {

// Read only, existing file, binary, sequential; read and write, created when
// missing, binary, sequential; read and write, a new file that must not
// exist yet, binary, sequential.
constexpr uint32_t mode_read = 0x8020;
constexpr uint32_t mode_read_write = 0x8122;
constexpr uint32_t mode_temp = 0x8022 | open_create | open_exclusive;

bool time_of(std::u16string_view path, ini_file_stamp& stamp)
{
    return file_stamp(path, stamp.write_time, stamp.size);
}

class text_file final : public ini_text_file {
public:
    explicit text_file(std::u16string_view path) : path(path) {}
    ~text_file() override
    {
        file.close();
        if (temporary)
            remove_file(path);
    }
    bool read_line(std::u16string& line) override
    {
        file.last_error = 0;
        bool ok = file.read_line_w(line);
        if (file.last_error != 0 && file.last_error != file_error_end_of_file)
            failed = true;
        return ok;
    }
    bool write_line(std::u16string_view line) override
    {
        return file.write_wstr(line) && file.write_wstr(u"\r\n");
    }
    bool is_utf8() const override { return file.encoding == encoding_utf8; }
    bool has_bom() const override { return file.encoding != encoding_ansi; }
    bool last_write_time(ini_file_stamp& stamp) override { return time_of(path, stamp); }
    bool read_failed() const override { return failed; }

    uni_file file;
    std::u16string path;
    bool temporary = false;   // deleted when closed
    bool failed = false;
};

// "ini", base-36 digits, ".tmp": the names that create_temp gives.
bool is_temp_name(std::u16string_view name)
{
    constexpr std::u16string_view head = u"ini", tail = u".tmp";
    if (name.size() <= head.size() + tail.size() || name.size() > head.size() + 13 + tail.size())
        return false;
    for (size_t i = 0; i < head.size(); ++i)
        if ((name[i] | 0x20) != head[i])
            return false;
    for (size_t i = 0; i < tail.size(); ++i)
        if ((name[name.size() - tail.size() + i] | 0x20) != tail[i])
            return false;
    for (size_t i = head.size(); i < name.size() - tail.size(); ++i) {
        char16_t c = char16_t(name[i] | 0x20);
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z')))
            return false;
    }
    return true;
}

// Deletes the temporary files in the folder of path that nobody holds open:
// a write-back holds its temporary file open, exclusively, until it has
// replaced the ini file, so one that is free was left by a crash.
void remove_orphaned_temps(std::u16string_view path)
{
#if KORVALUNE_KERNEL
    if (nt::current_irql() != nt::passive_level)
        return;   // the open fails anyway, with its own trace line
#endif
    std::u16string dir = path_dir(path);
    if (dir.empty())
        return;
    for (const std::u16string& name : list_files(dir, u"ini*.tmp"))
        if (is_temp_name(name))
            remove_file(dir + name);
}

class uni_storage final : public ini_storage {
public:
    std::unique_ptr<ini_text_file> open(std::u16string_view path, bool read_only, bool utf8, ini_open_error& error,
                                        uint32_t& code) override
    {
        remove_orphaned_temps(path);
        auto f = std::make_unique<text_file>(path);
        if (f->file.open_with_encoding(path, read_only ? mode_read : mode_read_write,
                                       utf8 ? encoding_utf8 : encoding_ansi, share_read)) {
            error = ini_open_error::none;
            return f;
        }
        code = f->file.last_error;
        error = f->file.not_found() ? ini_open_error::not_found
                : f->file.sharing_violation() ? ini_open_error::sharing_violation
                                              : ini_open_error::other;
        return nullptr;
    }

    // Not deleted when closed by the system: the file is to take the ini
    // file's place. The object deletes it unless it did.
    std::unique_ptr<ini_text_file> create_temp(std::u16string_view prefix, const ini_text_file& like, bool utf8,
                                               std::u16string& path) override
    {
        auto f = std::make_unique<text_file>(u"");
        for (int attempt = 0;; ++attempt) {
            std::u16string name = make_temp_name(prefix);
            if (f->file.file_hnd::open(name, mode_temp, share_none)) {
                path = name;
                break;
            }
            if (f->file.last_error != file_error_exists || attempt >= 10000)
                return nullptr;
        }
        f->path = path;
        f->temporary = true;
        int32_t kind = static_cast<const text_file&>(like).file.encoding;
        if (kind == encoding_ansi && utf8)
            kind = encoding_utf8;
        if (!f->file.set_encoding(kind, false) || !f->file.write_bom() || !f->file.truncate())
            return nullptr;
        return f;
    }

    bool replace(ini_text_file& target, ini_text_file& temp) override
    {
        text_file& to = static_cast<text_file&>(target);
        text_file& from = static_cast<text_file&>(temp);
        bool synced = from.file.flush() && sync_file_handle(from.file.handle);
        bool closed = from.file.close();
        to.file.close();
        if (!synced || !closed)
            return false;
        // A reader that has the ini file open at this moment holds up the
        // rename for a short while.
        uint32_t error = 0;
        bool renamed = false;
        for (int attempt = 0; attempt < 20 && !(renamed = replace_file(from.path, to.path, error)); ++attempt)
            delay_ms(25);
        if (!renamed)
            return false;
        from.temporary = false;
        return sync_folder(path_dir(to.path));
    }

    bool last_write_time(std::u16string_view path, ini_file_stamp& stamp) override { return time_of(path, stamp); }
};

uni_storage built_in;
std::atomic<ini_storage*> current{nullptr};

}  // namespace

ini_storage& default_ini_storage()
{
    ini_storage* s = current.load(std::memory_order_acquire);
    return s ? *s : built_in;
}

void set_default_ini_storage(ini_storage* storage)
{
    current.store(storage, std::memory_order_release);
}

}  // namespace cl
