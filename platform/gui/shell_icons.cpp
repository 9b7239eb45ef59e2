// shell_icons.cpp: icon extraction reads the file with positioned reads, so
// a large program file costs only the bytes of its resource tree and icons.
#include "platform/gui/shell_icons.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/machine/path_map.h"
#include "platform/win32/sync/win_error.h"

namespace gui {

namespace {

class read_only_file {
public:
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
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
        return int64_t(st.st_size);
    }
    bool read_at(uint64_t offset, uint32_t size, std::string& out) const
    {
        out.resize(size);
        size_t done = 0;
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

}  // namespace

uint32_t extract_icon_ex_w(std::u16string_view file, int32_t index, hicon* large, hicon* small, uint32_t icons)
{
    std::filesystem::path host;
    if (index < 0 || !nt::success(machine::map_path(file, host))) {
        win::set_last_error(win::error_file_not_found);
        return 0;
    }
    const read_only_file f(host);
    const int64_t size = f.regular_size();
    if (size < 0) {
        win::set_last_error(win::error_file_not_found);
        return 0;
    }
    const icon_file_reader read = [&f](uint64_t offset, uint32_t n, std::string& out) {
        return f.read_at(offset, n, out);
    };
    uint32_t extracted = 0;
    for (uint32_t i = 0; i < icons; ++i) {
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
        if (!any) break;
        ++extracted;
    }
    return extracted;
}

}  // namespace gui
