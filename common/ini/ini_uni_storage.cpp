// ini_uni_storage.cpp: the default storage of the ini objects: Unicode text
// files of the library (any of the six encodings), opened with the share
// mode that keeps other writers out.
#include "common/ini/ini_storage.h"

#include <atomic>

#include "common/file/uni_file.h"
#include "common/sync/build.h"
#include "common/time/packed_time.h"
#if KORVALUNE_KERNEL
#include "common/file/nt_file.h"
#else
#include "common/file/files.h"
#endif

namespace cl {

namespace {

// Read only, existing file, binary, sequential; read and write, created when
// missing, binary, sequential.
constexpr uint32_t mode_read = 0x8020;
constexpr uint32_t mode_read_write = 0x8122;
constexpr uint32_t mode_temp = 0x8022;

bool time_of(std::u16string_view path, uint64_t& time)
{
    packed_time t;
#if KORVALUNE_KERNEL
    bool ok = nt_get_file_time(path, t);
#else
    bool ok = file_time_stamp(path, t, false);
#endif
    if (ok)
        time = t.value();
    return ok;
}

class text_file final : public ini_text_file {
public:
    explicit text_file(std::u16string_view path) : path(path) {}
    bool read_line(std::u16string& line) override { return file.read_line_w(line); }
    bool write_line(std::u16string_view line) override
    {
        return file.write_wstr(line) && file.write_wstr(u"\r\n");
    }
    bool is_utf8() const override { return file.encoding == encoding_utf8; }
    bool has_bom() const override { return file.encoding != encoding_ansi; }
    bool last_write_time(uint64_t& time) override { return time_of(path, time); }

    uni_file file;
    std::u16string path;
};

class uni_storage final : public ini_storage {
public:
    std::unique_ptr<ini_text_file> open(std::u16string_view path, bool read_only, bool utf8, ini_open_error& error,
                                        uint32_t& code) override
    {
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

    std::unique_ptr<ini_text_file> create_temp(std::u16string_view prefix, const ini_text_file& like, bool utf8,
                                               std::u16string& path) override
    {
        auto f = std::make_unique<text_file>(u"");
        if (!f->file.create_temp(prefix, mode_temp, &path))
            return nullptr;
        f->path = path;
        int32_t kind = static_cast<const text_file&>(like).file.encoding;
        if (kind == encoding_ansi && utf8)
            kind = encoding_utf8;
        if (!f->file.set_encoding(kind, false) || !f->file.write_bom() || !f->file.truncate())
            return nullptr;
        return f;
    }

    // The ini file's old bytes are kept until the copy is complete and on
    // the disk: a copy that fails part-way (a full disk) puts them back.
    bool copy_back(ini_text_file& target, ini_text_file& temp) override
    {
        uni_file& to = static_cast<text_file&>(target).file;
        uni_file& from = static_cast<text_file&>(temp).file;
        std::string old;
        if (!to.flush() || to.file_stream::seek(0, 0) != 0)
            return false;
        char piece[4096];
        for (int64_t n; (n = to.file_stream::read(piece, sizeof piece)) > 0;)
            old.append(piece, size_t(n));
        if (from.copy_to(to, true) && to.flush())
            return true;
        if (to.file_stream::seek(0, 0) == 0) {
            to.file_stream::write(old.data(), int64_t(old.size()));
            to.file_stream::truncate();
            to.flush();
        }
        return false;
    }

    bool last_write_time(std::u16string_view path, uint64_t& time) override { return time_of(path, time); }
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
