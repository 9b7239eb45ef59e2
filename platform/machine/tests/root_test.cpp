// root_test.cpp: where the machine root is, what a fresh one holds, that
// preparing it again changes nothing, and the machine_root tool.
#include "platform/machine/root.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <utility>

#include "platform/machine/path_map.h"
#include "platform/machine/registry.h"
#include "platform/machine/test_root.h"

namespace {

// Sets (or with null, clears) an environment variable for one scope.
class scoped_env {
public:
    // A null value unsets the variable for the scope, which is not the same as setting it to an
    // empty string.
    scoped_env(const char* name, const char* value) : name(name)
    {
        // The old value is copied before the change, because the pointer getenv gives may no
        // longer hold it once setenv or unsetenv has run.
        if (const char* old = std::getenv(name)) previous = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // Scopes on one variable may nest: they end in reverse order, so each puts back what the one
    // around it had set.
    ~scoped_env()
    {
        if (previous) ::setenv(name, previous->c_str(), 1);
        else ::unsetenv(name);
    }

private:
    // Only the pointer is kept, so the name must outlive the object; the tests pass string
    // literals.
    const char* name;
    // Empty when the variable was not set before, so that the destructor unsets it instead of
    // leaving an empty string.
    std::optional<std::string> previous;
};

TEST(root_path, follows_override_then_environment)
{
    // The override outlives this test, so it is kept here and put back on the last line. The
    // checks are EXPECTs, which do not return early, so a failed one still reaches that line.
    auto saved = machine::root_override();
    machine::set_root_override(std::nullopt);
    {
        scoped_env r("KORVALUNE_ROOT", "/tmp/some root");
        EXPECT_EQ(machine::root_path(), std::filesystem::path("/tmp/some root"));
        // The variable is still set here, so this shows that the override wins over the
        // environment.
        machine::set_root_override("/tmp/override");
        EXPECT_EQ(machine::root_path(), std::filesystem::path("/tmp/override"));
        // Without this the override would hide the environment from the checks below.
        machine::set_root_override(std::nullopt);
    }
    {
        scoped_env r("KORVALUNE_ROOT", nullptr);
        scoped_env x("XDG_STATE_HOME", "/tmp/state");
        scoped_env h("HOME", "/home/someone");
        // The expected root depends on who runs the test: for the superuser it is a fixed system
        // folder even though XDG_STATE_HOME and HOME are both set.
        if (::geteuid() == 0) {
            EXPECT_EQ(machine::root_path(), std::filesystem::path("/var/lib/korvalune"));
        } else {
            EXPECT_EQ(machine::root_path(), std::filesystem::path("/tmp/state/korvalune"));
            // With XDG_STATE_HOME gone, the folder is built from HOME and .local/state instead.
            scoped_env none("XDG_STATE_HOME", nullptr);
            EXPECT_EQ(machine::root_path(), std::filesystem::path("/home/someone/.local/state/korvalune"));
        }
    }
    machine::set_root_override(saved);
}

// Reads one value as text, so that a table can compare strings and numbers alike. Failures become
// texts too, "(missing)" when the key or value cannot be read and "(bad)" for data of another
// shape, so a mismatch shows in the test's message.
std::u16string query_sz(machine::registry_store& reg, std::u16string_view key, std::u16string_view name)
{
    machine::key_id k = machine::no_key;
    machine::reg_value v;
    if (!nt::success(reg.open_key(machine::no_key, key, k)) || !nt::success(reg.query_value(k, name, v)))
        return u"(missing)";
    // The four bytes are put together lowest first: 0A 00 00 00 becomes "dword 10". A dword of
    // another length falls through and ends as "(bad)".
    if (v.type == machine::reg_dword && v.data.size() == 4) {
        std::string n = "dword " + std::to_string(v.data[0] | v.data[1] << 8 | v.data[2] << 16 | v.data[3] << 24);
        return std::u16string(n.begin(), n.end());
    }
    // Two bytes make one UTF-16 unit; the division drops an odd last byte, so the copy never reads
    // past the data.
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    // A string must be stored with its terminating zero, which is cut off here: "19045" is six
    // units in the store and five in the result.
    return v.type == machine::reg_sz && !text.empty() && text.back() == 0 ? text.substr(0, text.size() - 1) : u"(bad)";
}

TEST(prepare_root, a_fresh_root_has_the_folders_and_values_of_a_fresh_machine)
{
    machine::test_root root;
    for (std::u16string_view folder :
         {u"C:\\ProgramData", u"C:\\Program Files", u"C:\\Program Files (x86)", u"C:\\Windows\\System32\\drivers",
          u"C:\\Windows\\Temp", u"C:\\Program Files\\Common Files"}) {
        std::filesystem::path host;
        ASSERT_EQ(machine::map_path(folder, host), nt::status::success);
        EXPECT_TRUE(std::filesystem::is_directory(host)) << host;
    }
    // The profile folder carries the name of the user running the test, so the expected paths are
    // built at run time.
    std::u16string home = u"C:\\Users\\" + machine::user_name();
    for (std::u16string folder : {home + u"\\AppData\\Roaming", home + u"\\AppData\\Local"}) {
        std::filesystem::path host;
        ASSERT_EQ(machine::map_path(folder, host), nt::status::success);
        EXPECT_TRUE(std::filesystem::is_directory(host)) << host;
    }
    EXPECT_TRUE(std::filesystem::is_directory(root.path() / "objects"));

    auto reg = machine::registry();
    ASSERT_TRUE(reg);
    const std::u16string cv = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
    const std::u16string wcv = u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion";
    struct row {
        std::u16string key, name, value;
    };
    // As on a real Windows 10, CurrentVersion stays at 6.3 while the major and minor numbers say
    // 10 and 0.
    const row rows[] = {
        {cv, u"CurrentMajorVersionNumber", u"dword 10"},
        {cv, u"CurrentMinorVersionNumber", u"dword 0"},
        {cv, u"CurrentBuildNumber", u"19045"},
        {cv, u"CurrentBuild", u"19045"},
        {cv, u"ProductName", u"Windows 10 Pro"},
        {cv, u"CurrentVersion", u"6.3"},
        {cv, u"SystemRoot", u"C:\\Windows"},
        {cv + u"\\ProfileList", u"ProgramData", u"C:\\ProgramData"},
        {cv + u"\\ProfileList\\" + machine::user_sid(), u"ProfileImagePath", home},
        {wcv, u"ProgramFilesDir", u"C:\\Program Files"},
        {wcv, u"CommonFilesDir", u"C:\\Program Files\\Common Files"},
        {machine::current_user_path() + u"\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders",
         u"AppData", home + u"\\AppData\\Roaming"},
    };
    for (const row& r : rows)
        EXPECT_EQ(query_sz(*reg, r.key, r.name), r.value) << std::string(r.name.begin(), r.name.end());
    // The TCP/IP stack's keys, which setup's report reads before any network is set up.
    for (const char16_t* key : {u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters",
                                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters",
                                u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces"}) {
        // These keys need only exist: opening them is the whole check, and no value is read.
        machine::key_id id = machine::no_key;
        EXPECT_EQ(reg->open_key(machine::no_key, key, id), nt::status::success)
            << std::string(key, key + std::char_traits<char16_t>::length(key));
    }
}

TEST(prepare_root, preparing_again_leaves_the_root_as_it_is)
{
    machine::test_root root;
    auto reg = machine::registry();
    ASSERT_TRUE(reg);
    machine::key_id k = machine::no_key;
    ASSERT_EQ(reg->open_key(machine::no_key, u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", k),
              nt::status::success);
    // Three kinds of change are made before preparing again: a value altered, a value deleted and
    // a folder removed. None of them may be undone.
    ASSERT_EQ(reg->set_value(k, u"ProductName", machine::reg_sz, machine::reg_sz_bytes(u"Changed")), nt::status::success);
    ASSERT_EQ(reg->delete_value(k, u"CurrentBuild"), nt::status::success);
    // This is C:\Windows\Temp by its host path; remove takes a folder only when it is empty.
    std::filesystem::remove(root.path() / "c/Windows/Temp");

    // The store stays open meanwhile, and the checks below read through the same store and key.
    EXPECT_EQ(machine::prepare_root(root.path()), nt::status::success);
    EXPECT_EQ(query_sz(*reg, u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName"),
              u"Changed");
    machine::reg_value v;
    EXPECT_EQ(reg->query_value(k, u"CurrentBuild", v), nt::status::object_name_not_found);
    EXPECT_FALSE(std::filesystem::exists(root.path() / "c/Windows/Temp"));
}

TEST(test_root, points_the_process_and_its_children_at_a_fresh_root_and_removes_it)
{
    // Declared outside the scopes, so that the path can still be checked after the inner root has
    // gone.
    std::filesystem::path path;
    {
        machine::test_root outer;
        {
            machine::test_root inner;
            path = inner.path();
            EXPECT_EQ(machine::root_path(), path);
            // The environment variable is what child processes inherit, so it has to agree with
            // the root this process uses.
            EXPECT_STREQ(std::getenv("KORVALUNE_ROOT"), path.c_str());
            EXPECT_TRUE(std::filesystem::exists(path / "registry.db"));
        }
        EXPECT_FALSE(std::filesystem::exists(path));
        // Ending the inner root brings back the outer one, both for this process and in the
        // environment.
        EXPECT_EQ(machine::root_path(), outer.path());
        EXPECT_STREQ(std::getenv("KORVALUNE_ROOT"), outer.path().c_str());
    }
}

TEST(machine_root_tool, prepares_the_root_of_its_environment_and_prints_it)
{
    machine::test_root scratch;
    // Not there yet, so the tool has to make it; lying inside the scratch root, it is removed
    // along with that.
    std::filesystem::path target = scratch.path() / "elsewhere";
    scoped_env r("KORVALUNE_ROOT", target.c_str());
    // The second run meets a root already prepared and must succeed with the same output.
    for (int run = 0; run < 2; ++run) {
        FILE* p = ::popen((std::string(MACHINE_ROOT_TOOL) + " --prepare").c_str(), "r");
        ASSERT_TRUE(p);
        char line[4096] = {};
        ASSERT_TRUE(std::fgets(line, sizeof line, p));
        EXPECT_EQ(::pclose(p), 0);
        // fgets keeps the line's newline, hence the one added to the expected path.
        EXPECT_EQ(std::string(line), target.string() + "\n");
        EXPECT_TRUE(std::filesystem::is_directory(target / "c/ProgramData"));
        EXPECT_TRUE(std::filesystem::exists(target / "registry.db"));
    }
    EXPECT_NE(std::system((std::string(MACHINE_ROOT_TOOL) + " --bogus 2>/dev/null").c_str()), 0);
}

TEST(machine_root_tool, serving_names_the_device_sockets_that_answer)
{
    machine::test_root root;
    const std::filesystem::path devices = root.path() / "objects/devices";
    std::filesystem::create_directories(devices);
    // Closing a Unix socket does not remove its file, so with keep_listening false a socket file
    // stays behind that nobody answers. Otherwise the caller owns the returned descriptor and
    // closes it.
    auto listen_at = [](const std::filesystem::path& path, bool keep_listening) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::strcpy(a.sun_path, path.c_str());
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        if (!keep_listening) {
            ::close(fd);
            return -1;
        }
        return fd;
    };
    // Gives the tool's exit code and all it printed; the code is -1 when the tool could not be
    // started or did not exit normally.
    auto run = [] {
        FILE* p = ::popen((std::string(MACHINE_ROOT_TOOL) + " --serving").c_str(), "r");
        std::string out;
        char line[4096];
        while (p && std::fgets(line, sizeof line, p)) out += line;
        const int status = p ? ::pclose(p) : -1;
        return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1, out);
    };
    EXPECT_EQ(run(), std::make_pair(1, std::string()));   // no devices at all
    listen_at(devices / "stale.sock", false);             // left behind by a host that ended
    EXPECT_EQ(run(), std::make_pair(1, std::string()));
    // The stale socket is still in the folder, so the output must name only this one. Nobody
    // accepts here: a connection succeeds once it is queued on the listening socket.
    const int fd = listen_at(devices / "korvalune$d.sock", true);
    EXPECT_EQ(run(), std::make_pair(0, (devices / "korvalune$d.sock").string() + "\n"));
    ::close(fd);
}

// Runs `work` in a child process as the unprivileged user 65534; its exit
// code, or 77 when this process may not change its user.
int as_unprivileged_user(const std::function<int()>& work)
{
    const pid_t pid = ::fork();
    // The groups go first and the user last, since after setuid the process may no longer change
    // its groups. The child leaves through _exit and never returns into the test, where its copies
    // of the parent's objects would be destroyed, the test root among them.
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
        ::_exit(work());
    }
    int status = 0;
    // A child ended by a signal gives -1, so a crash is not mistaken for the 0 of success.
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(registry, a_user_who_cannot_write_the_root_reads_it)
{
    // Either with another process holding the store open (its journal files
    // beside it) or with nobody holding it.
    for (bool held : {true, false}) {
        machine::test_root root;
        // Others may enter and read the root folder but not write in it.
        std::filesystem::permissions(root.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                      std::filesystem::perms::group_exec |
                                                      std::filesystem::perms::others_read |
                                                      std::filesystem::perms::others_exec);
        std::shared_ptr<machine::registry_store> mine = held ? machine::registry() : nullptr;
        if (!held) machine::close_registry();
        // A failed gtest check in the child would be lost to the parent, so each step reports by
        // an exit code of its own, 2 to 6, which the parent's message shows.
        const int code = as_unprivileged_user([] {
            auto reg = machine::registry();
            if (!reg) return 2;
            machine::key_id key = machine::no_key;
            if (reg->open_key(machine::no_key,
                              u"\\Registry\\Machine\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", key) !=
                nt::status::success)
                return 3;
            machine::reg_value v;
            if (reg->query_value(key, u"CurrentBuild", v) != nt::status::success ||
                v.data != machine::reg_sz_bytes(u"19045"))
                return 4;
            // The refusal must be access_denied exactly; another error fails the test too.
            if (reg->set_value(key, u"x", machine::reg_dword, machine::reg_dword_bytes(1)) != nt::status::access_denied)
                return 5;
            machine::key_id made = machine::no_key;
            if (reg->create_key(key, u"New", made) != nt::status::access_denied) return 6;
            return 0;
        });
        if (code == 77) GTEST_SKIP() << "cannot change to an unprivileged user here";
        EXPECT_EQ(code, 0) << "held " << held;
        mine.reset();
    }
}

}  // namespace
