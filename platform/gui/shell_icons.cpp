// shell_icons.cpp: icon extraction reads the file with positioned reads, so
// a large program file costs only the bytes of its resource tree and icons.
#include "platform/gui/shell_icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/gui/image_decode.h"
#include "platform/machine/path_map.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

// Owns one descriptor for the length of an extraction and closes it on destruction. Copying is
// disabled because two owners would close the same descriptor twice. A failed open leaves fd
// negative, which regular_size reports as -1, so that has to be asked before read_at.
class read_only_file {
public:
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which
    // regular_size then turns down. O_NOFOLLOW makes the open fail when the last path component is
    // a symbolic link.
    explicit read_only_file(const std::filesystem::path& path)
        : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK))
    {
    }
    ~read_only_file()
    {
        if (fd >= 0) ::close(fd);
    }
    read_only_file(const read_only_file&) = delete;
    read_only_file& operator=(const read_only_file&) = delete;

    // The size of a regular file, else -1.
    int64_t regular_size() const
    {
        // Asks the open descriptor and not the path, so the size belongs to the very file that is
        // read later.
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return int64_t(st.st_size);
    }
    bool read_at(uint64_t offset, uint32_t size, std::string& out) const
    {
        out.resize(size);
        size_t done = 0;
        // pread may deliver fewer bytes than asked, so the loop goes on from offset + done until
        // size is reached. On failure out keeps its full length but is only partly filled, so its
        // content must not be used.
        while (done < size) {
            const ssize_t n = ::pread(fd, out.data() + done, size - done, off_t(offset + done));
            if (n <= 0) return false;   // an error, or the file got shorter
            done += size_t(n);
        }
        return true;
    }

private:
    int fd;
};

// The file where the stand-in maps the path, opened for reading; its size,
// -1 when it is no regular file there.
int64_t open_icon_file(std::u16string_view file, std::unique_ptr<read_only_file>& f)
{
    std::filesystem::path host;
    if (!nt::success(machine::map_path(file, host))) return -1;
    f = std::make_unique<read_only_file>(host);
    return f->regular_size();
}

}  // namespace

uint32_t extract_icon_ex_w(std::u16string_view file, int32_t index, hicon* large, hicon* small, uint32_t icons)
{
    std::unique_ptr<read_only_file> f;
    // A negative index ends as file not found without any file being opened.
    const int64_t size = index < 0 ? -1 : open_icon_file(file, f);
    if (size < 0) {
        win::set_last_error(win::error_file_not_found);
        return 0;
    }
    // The reader holds f by reference, so f must outlive each read_file_icon call that uses it.
    const icon_file_reader read = [&f](uint64_t offset, uint32_t n, std::string& out) {
        return f->read_at(offset, n, out);
    };
    uint32_t extracted = 0;
    for (uint32_t i = 0; i < icons; ++i) {
        // Index counts icons in the file and i the slots of the output arrays: index 2 with icons
        // 3 looks up icons 2, 3 and 4 for slots 0, 1 and 2.
        const uint32_t at = uint32_t(index) + i;
        icon_image image;
        bool any = false;
        if (large && read_file_icon(read, uint64_t(size), at, large_icon_side, image)) {
            large[i] = create_icon(image);
            any = large[i] != nullptr;
        }
        if (small && read_file_icon(read, uint64_t(size), at, small_icon_side, image)) {
            small[i] = create_icon(image);
            any = any || small[i] != nullptr;
        }
        // One size is enough for an icon to count. The first index that yields neither size ends
        // the loop, so the result may be less than icons.
        if (!any) break;
        ++extracted;
    }
    return extracted;
}

hicon load_image_icon_w(void*, const char16_t* name, int32_t cx, int32_t cy, uint32_t flags)
{
    // Has to come before open_icon_file, where name becomes a string view, which can't be built
    // from a null pointer.
    if (!name) {
        win::set_last_error(win::error_invalid_parameter);
        return nullptr;
    }
    if (!(flags & lr_loadfromfile)) {
        win::set_last_error(error_resource_data_not_found);
        return nullptr;
    }
    std::unique_ptr<read_only_file> f;
    const int64_t size = open_icon_file(name, f);
    if (size < 0) {
        win::set_last_error(win::error_file_not_found);
        return nullptr;
    }
    const icon_file_reader read = [&f](uint64_t offset, uint32_t n, std::string& out) {
        return f->read_at(offset, n, out);
    };
    // One side serves for a square icon: cx if positive, else cy, else the large size. So 0 by 48
    // asks for 48, and 32 by 16 asks for 32.
    const uint32_t side = uint32_t(cx > 0 ? cx : cy > 0 ? cy : int32_t(large_icon_side));
    icon_image image;
    if (!read_file_icon(read, uint64_t(size), 0, side, image)) {
        win::set_last_error(error_invalid_data);
        return nullptr;
    }
    return create_icon(image);
}

}  // namespace gui
