// root.cpp: where the machine root is, and what a fresh machine holds.
#include "platform/machine/root.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <system_error>
#include <vector>

#include "platform/machine/path_map.h"
#include "platform/machine/registry.h"
#include "platform/machine/text.h"
#include "platform/nt/debug.h"

namespace machine {
namespace {

// Guards override_path. It is held only long enough to copy or replace the value, so callers work
// on their own copy and no file or registry work runs under it.
std::mutex override_lock;
std::optional<std::filesystem::path> override_path;

void trace(const std::string& text)
{
    nt::dbg_print(0, 0, "machine root: " + text + "\n");
}

// One row of the seed table. The type decides which of the last two fields counts: set_seed reads
// the number for reg_dword and the text for any other type, so a row with another numeric type
// would need its own case there.
struct seed_value {
    std::u16string_view key;    // below \Registry\Machine
    std::u16string_view name;
    uint32_t type;
    std::u16string_view text;   // for strings
    uint32_t number;            // for DWORDs
};

// The values programs read on a fresh Windows 10 machine.
const seed_value machine_values[] = {
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMajorVersionNumber", reg_dword, {}, 10},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentMinorVersionNumber", reg_dword, {}, 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentBuildNumber", reg_sz, u"19045", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentBuild", reg_sz, u"19045", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"ProductName", reg_sz, u"Windows 10 Pro", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"CurrentVersion", reg_sz, u"6.3", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", u"SystemRoot", reg_sz, u"C:\\Windows", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", u"ProgramData", reg_sz, u"C:\\ProgramData", 0},
    {u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList", u"ProfilesDirectory", reg_sz, u"C:\\Users", 0},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir", reg_sz, u"C:\\Program Files", 0},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"ProgramFilesDir (x86)", reg_sz, u"C:\\Program Files (x86)", 0},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"CommonFilesDir", reg_sz, u"C:\\Program Files\\Common Files", 0},
    {u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", u"DevicePath", reg_expand_sz, u"%SystemRoot%\\inf", 0},
    {u"SYSTEM\\CurrentControlSet\\Control\\Windows", u"CSDVersion", reg_dword, {}, 0},
    {u"SYSTEM\\CurrentControlSet\\Control\\Nls\\Language", u"Default", reg_sz, u"0409", 0},
};

// Keys a fresh machine has even without values in them: the TCP/IP
// stack's parameters with its adapters and interfaces are there before any
// network is set up.
const std::u16string_view machine_keys[] = {
    u"SOFTWARE\\Classes",
    u"SYSTEM\\CurrentControlSet\\Services",
    u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Adapters",
    u"SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces",
};

// Parents come along with each entry, so C:\Windows\System32 and C:\Program Files need no row of
// their own. The Wbem folder has to stay listed, because prepare_machine then puts a file in it
// and make_empty_file creates no folders.
const std::u16string_view machine_folders[] = {
    u"C:\\ProgramData",
    u"C:\\Program Files\\Common Files",
    u"C:\\Program Files (x86)",
    u"C:\\Windows\\System32\\drivers",
    u"C:\\Windows\\System32\\Wbem",
    u"C:\\Windows\\Temp",
    u"C:\\Windows\\inf",
};

nt::status make_folder(const std::filesystem::path& root, std::u16string_view win_path)
{
    std::filesystem::path host;
    nt::status st = map_path(root, win_path, host);
    if (!nt::success(st)) return st;
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    // An existing folder sets no error, which lets a run that was rolled back earlier go over the
    // same folders again. The return value of create_directories is no use as a test here, since
    // it is false for a folder that already exists.
    if (ec) {
        trace("cannot create " + host.string() + ": " + ec.message());
        return nt::status_from_errno(ec.value());
    }
    return nt::status::success;
}

// A file the system's own components look for (their content is not read).
nt::status make_empty_file(const std::filesystem::path& root, std::u16string_view win_path)
{
    std::filesystem::path host;
    nt::status st = map_path(root, win_path, host);
    if (!nt::success(st)) return st;
    // Append mode creates a missing file but leaves the content of an existing one alone; a plain
    // output stream would empty it.
    std::ofstream out(host, std::ios::binary | std::ios::app);
    if (!out) {
        trace("cannot create " + host.string());
        return nt::status::access_denied;
    }
    return nt::status::success;
}

// Rows may share a key: create_key makes it with its parents for the first row and opens it for
// the next ones. The number 10 is stored as the four bytes 0A 00 00 00, and "19045" as 12 bytes,
// five UTF-16 units and the NUL.
nt::status set_seed(registry_store& reg, key_id parent, const seed_value& v)
{
    key_id key = no_key;
    nt::status st = reg.create_key(parent, v.key, key);
    if (!nt::success(st)) return st;
    std::vector<uint8_t> data = v.type == reg_dword ? reg_dword_bytes(v.number) : reg_sz_bytes(v.text);
    return reg.set_value(key, v.name, v.type, data);
}

// The machine part, once per root. A root without HKLM\SOFTWARE is new; the
// key is made in the same transaction as the rest, so two processes
// preparing one root at once fill it once.
nt::status prepare_machine(registry_store& reg, const std::filesystem::path& root)
{
    // The transaction covers the registry only. When a later step fails, the keys are undone but
    // folders already made stay on disk, so each file step must tolerate being repeated.
    return reg.transact([&] {
        key_id hklm = no_key, key = no_key;
        nt::status st = reg.open_key(no_key, machine_hive, hklm);
        if (!nt::success(st)) return st;
        // The status of this probe is not kept, so st still holds the success of opening the hive
        // and an already filled machine ends here without changes.
        if (nt::success(reg.open_key(hklm, u"SOFTWARE", key))) return st;
        for (std::u16string_view folder : machine_folders)
            if (st = make_folder(root, folder); !nt::success(st)) return st;
        if (st = make_empty_file(root, u"C:\\Windows\\System32\\Wbem\\framedyn.dll"); !nt::success(st)) return st;
        std::error_code ec;
        // This folder lies directly in the root and has no Windows path, so it does not go through
        // map_path.
        std::filesystem::create_directories(root / "objects", ec);
        if (ec) return nt::status_from_errno(ec.value());
        for (std::u16string_view k : machine_keys)
            if (st = reg.create_key(hklm, k, key); !nt::success(st)) return st;
        for (const seed_value& v : machine_values)
            if (st = set_seed(reg, hklm, v); !nt::success(st)) return st;
        return st;
    });
}

// The host user's profile, made the first time the user is seen.
nt::status prepare_user(registry_store& reg, const std::filesystem::path& root)
{
    return reg.transact([&] {
        key_id user = no_key;
        disposition made = disposition::opened;
        // The user's key doubles as the mark that the profile exists: if it was merely opened,
        // nothing more is done. Since it is created in this transaction, a failure further down
        // removes it again and the next call starts over.
        nt::status st = reg.create_key(no_key, current_user_path(), user, &made);
        if (!nt::success(st) || made == disposition::opened) return st;
        std::u16string home = u"C:\\Users\\" + user_name();
        std::u16string roaming = home + u"\\AppData\\Roaming", local = home + u"\\AppData\\Local";
        for (const std::u16string& folder : {roaming, local})
            if (st = make_folder(root, folder); !nt::success(st)) return st;
        key_id profile = no_key, shell = no_key;
        st = reg.create_key(no_key, std::u16string(machine_hive) +
                                        u"\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + user_sid(),
                            profile);
        // From here each step runs only if the one before succeeded, so st keeps the first failure
        // and transact drops the registry changes.
        if (nt::success(st)) st = reg.set_value(profile, u"ProfileImagePath", reg_sz, reg_sz_bytes(home));
        if (nt::success(st))
            st = reg.create_key(user, u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", shell);
        if (nt::success(st)) st = reg.set_value(shell, u"AppData", reg_sz, reg_sz_bytes(roaming));
        if (nt::success(st)) st = reg.set_value(shell, u"Local AppData", reg_sz, reg_sz_bytes(local));
        return st;
    });
}

}  // namespace

// Worked out anew on each call, in this order: the override, KORVALUNE_ROOT, the fixed folder for
// the superuser, XDG_STATE_HOME, then the home folder. A variable that is set but empty counts as
// unset. An ordinary user with only HOME=/home/u gets /home/u/.local/state/korvalune.
std::filesystem::path root_path()
{
    {
        std::lock_guard<std::mutex> g(override_lock);
        if (override_path) return *override_path;
    }
    if (const char* r = std::getenv("KORVALUNE_ROOT"); r && *r) return r;
    if (::geteuid() == 0) return "/var/lib/korvalune";
    if (const char* x = std::getenv("XDG_STATE_HOME"); x && *x) return std::filesystem::path(x) / "korvalune";
    std::filesystem::path home;
    if (const char* h = std::getenv("HOME"); h && *h) home = h;
    else if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) home = pw->pw_dir;
    else home = "/tmp";
    return home / ".local/state/korvalune";
}

// An empty optional withdraws the override, and root_path goes back to the environment. Nothing is
// opened or prepared here.
void set_root_override(std::optional<std::filesystem::path> root)
{
    std::lock_guard<std::mutex> g(override_lock);
    override_path = std::move(root);
}

std::optional<std::filesystem::path> root_override()
{
    std::lock_guard<std::mutex> g(override_lock);
    return override_path;
}

// Tests the override before the variable, as root_path does, because an override hides whatever
// the variable says. The argument serves only to tell a relative path from an absolute one.
std::string root_origin(const std::filesystem::path& root)
{
    const char* env = std::getenv("KORVALUNE_ROOT");
    if (root_override())
        return "chosen by this program";
    if (!env || !*env)
        return "KORVALUNE_ROOT is not set: the default root";
    if (root.is_relative())
        return "KORVALUNE_ROOT=" + std::string(env) + " is relative: taken from the current folder";
    return "KORVALUNE_ROOT";
}

bool root_holds_machine(const std::filesystem::path& root)
{
    std::error_code ec;
    const std::filesystem::file_status s = std::filesystem::status(root / "registry.db", ec);
    // A missing file, or a root that is itself no folder, means there is no machine. Any other
    // error, such as a denied search permission, leaves the question open and is answered with
    // true.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
        return true;
    return std::filesystem::is_regular_file(s);
}

std::filesystem::path trusted_roots_path()
{
    return root_path() / "trust" / "roots.pem";
}

// The machine part must come first: prepare_user creates a key below SOFTWARE, and prepare_machine
// takes the presence of SOFTWARE as proof that the machine is filled. The two are separate
// transactions, so a failed user part leaves the machine part in place and a later call only has
// to add the user.
nt::status prepare_root(const std::filesystem::path& root)
{
    nt::status st = nt::status::success;
    std::shared_ptr<registry_store> reg = registry_store::open(root, st);
    if (!reg) return st;
    st = prepare_machine(*reg, root);
    if (nt::success(st)) st = prepare_user(*reg, root);
    if (!nt::success(st)) trace("cannot prepare " + root.string());
    return st;
}

// Falls back to "user" when the account has no entry, no name, or one that does not convert. The
// result is used as a single folder name, so separators must go too: "a\b" becomes "a_b".
std::u16string user_name()
{
    std::u16string name;
    const passwd* pw = ::getpwuid(::geteuid());
    if (!pw || !pw->pw_name || !to_utf16(pw->pw_name, name) || name.empty())
        name = u"user";
    // A login name becomes a folder name: what Windows refuses there is replaced.
    for (char16_t& c : name)
        if (c < 0x20 || std::u16string_view(u"<>:\"|?*\\/").find(c) != std::u16string_view::npos)
            c = u'_';
    // These two consist of permitted characters but would name C:\Users itself or its parent
    // instead of a folder below it.
    if (name == u"." || name == u"..") name = u"user";
    return name;
}

// The last part is the effective user id, which gives each host user a different SID: id 1000
// yields S-1-5-21-1000-1000-1000-1000. Copying char by char into UTF-16 is enough because the text
// is pure ASCII.
std::u16string user_sid()
{
    std::string sid = "S-1-5-21-1000-1000-1000-" + std::to_string(::geteuid());
    return std::u16string(sid.begin(), sid.end());
}

}  // namespace machine
