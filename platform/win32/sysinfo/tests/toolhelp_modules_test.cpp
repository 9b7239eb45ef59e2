// toolhelp_modules_test.cpp: the module snapshot of a process lists the
// files mapped into it by name and platform path; a process that is gone
// gives no snapshot.
#include "platform/win32/sysinfo/toolhelp_modules.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/machine/test_root.h"
#include "platform/win32/sync/win_error.h"
#include "platform/win32/sysinfo/process_snapshot.h"

namespace {

// Takes snapshots of real processes and compares them with states the tests set up themselves: a
// file mapped and unmapped in this process, a child already collected, and a child that has ended
// but is still uncollected. One helper turns a module snapshot into rows, so the tests can search
// by name and compare path and size. The last test walks the process list instead, with its own
// loop of the same first-then-next form.
struct module_row {
    std::u16string name, path;
    uint32_t size;
};

// Returns an empty list when no snapshot can be made, so a caller that expects modules has to
// check for emptiness itself.
std::vector<module_row> modules_of(uint32_t process_id)
{
    std::vector<module_row> out;
    const win::handle s = win::create_toolhelp32_snapshot(win::th32cs_snapmodule, process_id);
    if (s == win::invalid_handle_value) return out;
    win::module_entry32w e{};
    // The size field is set before the first call, and the loop checks that filling the entry
    // leaves it as it was.
    e.size = sizeof e;
    for (bool more = win::module32_first_w(s, &e); more; more = win::module32_next_w(s, &e)) {
        EXPECT_EQ(e.size, sizeof e);
        out.push_back({e.module_name, e.exe_path, e.mod_base_size});
    }
    // The loop ends on any false result; this tells the normal end of the list from a failure.
    EXPECT_EQ(win::get_last_error(), 18u);   // no more files
    win::close_handle(s);
    return out;
}

TEST(toolhelp_modules, a_mapped_file_is_a_module_of_its_process)
{
    machine::test_root root;
    const auto dir = root.path() / "c" / "Program Files" / "Some App";
    std::filesystem::create_directories(dir);
    const auto file = dir / "Some App.exe";
    // The temporary stream is closed at the end of this statement, so all 12288 bytes are in the
    // file before it is mapped.
    std::ofstream(file, std::ios::binary) << std::string(3 * 4096, 'x');
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    void* view = ::mmap(nullptr, 3 * 4096, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    ASSERT_NE(view, MAP_FAILED);
    // 0 and the process's own id must both lead to this process.
    for (uint32_t id : {0u, uint32_t(::getpid())}) {
        const std::vector<module_row> list = modules_of(id);
        ASSERT_FALSE(list.empty());
        size_t found = 0;
        for (const module_row& m : list)
            if (m.name == u"Some App.exe") {
                ++found;
                EXPECT_EQ(m.path, u"C:\\Program Files\\Some App\\Some App.exe");
                EXPECT_EQ(m.size, 3u * 4096);
            }
        // A file counts as one module however many mappings it has, so a second row with this name
        // would be an error.
        EXPECT_EQ(found, 1u) << id;
    }
    ::munmap(view, 3 * 4096);
    // A new snapshot is taken after the unmapping; the file still exists on disk, but only mapped
    // files are modules.
    for (const module_row& m : modules_of(0)) EXPECT_NE(m.name, u"Some App.exe");
}

TEST(toolhelp_modules, a_process_that_is_gone_gives_no_snapshot)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without running the exit handlers and stream flushes it inherited from
    // the test program.
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(win::create_toolhelp32_snapshot(win::th32cs_snapmodule, uint32_t(child)), win::invalid_handle_value);
    win::module_entry32w e{};
    e.size = sizeof e;
    EXPECT_FALSE(win::module32_first_w(win::invalid_handle_value, &e));
}

// A child that has ended but is not yet collected by its parent is in /proc
// still; the process list leaves it out, as it can no longer be opened.
TEST(process_snapshot, an_ended_process_not_yet_collected_is_not_listed)
{
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(0);
    siginfo_t info{};
    // WNOWAIT leaves the child uncollected, so its id stays taken and its /proc entry stays
    // present during the checks.
    ASSERT_EQ(::waitid(P_PID, id_t(child), &info, WEXITED | WNOWAIT), 0);   // ended, not collected
    const auto listed = [](uint32_t id) {
        const win::handle s = win::create_toolhelp32_snapshot(win::th32cs_snapprocess, 0);
        EXPECT_NE(s, win::invalid_handle_value);
        win::process_entry32w e{};
        e.size = sizeof e;
        bool found = false;
        for (bool more = win::process32_first_w(s, &e); more; more = win::process32_next_w(s, &e))
            found = found || e.process_id == id;
        win::close_handle(s);
        return found;
    };
    // This process must be found first; otherwise an empty list would make the next check pass for
    // nothing.
    EXPECT_TRUE(listed(uint32_t(::getpid())));
    EXPECT_FALSE(listed(uint32_t(child)));
    // Now the child is really collected, so no ended process is left behind.
    int status = 0;
    ::waitpid(child, &status, 0);
}

}  // namespace
