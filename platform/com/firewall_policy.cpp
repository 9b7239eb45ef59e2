// firewall_policy.cpp: the rule store: one line per rule with its properties
// separated by tabs, rewritten through a new file and a rename under an
// exclusive lock. Lines of the older three-field form (name, TCP, UDP or
// ICMPv6, port or types) read as enabled inbound allow rules.
#include "platform/com/firewall_policy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/machine/root.h"
#include "platform/machine/text.h"

namespace com {

namespace {

// Holds the files "rules", "disabled" and "rules.lock". The ".new" files are written beside their
// targets, so each rename stays within one directory and replaces the old file in a single step.
std::filesystem::path store_dir() { return machine::root_path() / "firewall"; }

// Serialises read-change-write cycles between processes and between threads, since each object
// opens its own file description and flock conflicts between those. For the same reason, taking a
// second lock while one is held in the same thread would block forever. The lock sits on a file of
// its own because "rules" is replaced by each rewrite, which would leave waiters locking a file no
// longer in use.
class store_lock {
public:
    store_lock()
    {
        fd = ::open((store_dir() / "rules.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd >= 0) ::flock(fd, LOCK_EX);
    }
    ~store_lock()
    {
        // Closing the only descriptor releases the flock.
        if (fd >= 0) ::close(fd);
    }
    store_lock(const store_lock&) = delete;
    store_lock& operator=(const store_lock&) = delete;
    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

// Keeps empty fields, so n tabs give n + 1 fields. A rule whose last property is empty ends in a
// tab and still splits into 11.
std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> out;
    size_t at = 0;
    for (size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1) out.push_back(line.substr(at, tab - at));
    out.push_back(line.substr(at));
    return out;
}

// The whole text must be a number in int32 range: "12x" stops after 2 of 3 characters and fails,
// 3000000000 parses but is out of range, and empty text throws inside stoll, which also gives
// false.
bool read_int(const std::string& text, int32_t& out)
{
    try {
        size_t used = 0;
        const long long v = std::stoll(text, &used, 10);
        if (used != text.size() || v < INT32_MIN || v > INT32_MAX) return false;
        out = int32_t(v);
        return true;
    } catch (...) {
        return false;
    }
}

// The field count picks the form: "web\tTCP\t443" has three fields and gives name "web" with local
// port 443. The 11-field order must match what write_rules puts out.
bool parse_rule(const std::string& line, firewall_rule& r)
{
    const std::vector<std::string> f = split_tabs(line);
    if (f.size() == 3) {
        if (!machine::to_utf16(f[0], r.name)) return false;
        r.enabled = true;
        if (f[1] == "ICMPv6") {
            r.protocol = 58;
            return machine::to_utf16(f[2], r.icmp_types_and_codes);
        }
        if (f[1] != "TCP" && f[1] != "UDP") return false;
        r.protocol = f[1] == "TCP" ? net_fw_ip_protocol_tcp : net_fw_ip_protocol_udp;
        return machine::to_utf16(f[2], r.local_ports);
    }
    int32_t enabled = 0;
    if (f.size() != 11 || f[0] != "rule") return false;
    if (!read_int(f[2], r.direction) || !read_int(f[3], r.action) || !read_int(f[4], enabled) ||
        !read_int(f[5], r.profiles) || !read_int(f[6], r.protocol))
        return false;
    r.enabled = enabled != 0;
    return machine::to_utf16(f[1], r.name) && machine::to_utf16(f[7], r.local_ports) &&
           machine::to_utf16(f[8], r.application_name) && machine::to_utf16(f[9], r.service_name) &&
           machine::to_utf16(f[10], r.icmp_types_and_codes);
}

// A damaged line is skipped, not fatal.
std::vector<firewall_rule> read_rules()
{
    // A missing file reads as no rules. Older lines come back in the 11-field form at the next
    // rewrite, and skipped lines are not carried over.
    std::vector<firewall_rule> out;
    std::ifstream in(store_dir() / "rules");
    std::string line;
    while (std::getline(in, line)) {
        firewall_rule r;
        if (parse_rule(line, r)) out.push_back(std::move(r));
    }
    return out;
}

// Makes text fit one field of one line. Separators become spaces, so a rule added as "a\tb" is
// afterwards found only as "a b". Text that does not convert keeps its ASCII characters and gets
// '?' for each other unit.
std::string field(const std::u16string& text)
{
    std::string out;
    if (!machine::to_utf8(text, out)) {
        out.clear();
        for (char16_t c : text) out += c < 0x80 ? char(c) : '?';
    }
    for (char& c : out)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return out;
}

bool write_rules(const std::vector<firewall_rule>& rules)
{
    // The inner scope closes the stream, and so flushes it, before the rename; readers then meet
    // either the old list or the new one.
    const std::filesystem::path tmp = store_dir() / "rules.new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        for (const firewall_rule& r : rules)
            out << "rule\t" << field(r.name) << '\t' << r.direction << '\t' << r.action << '\t' << (r.enabled ? 1 : 0)
                << '\t' << r.profiles << '\t' << r.protocol << '\t' << field(r.local_ports) << '\t'
                << field(r.application_name) << '\t' << field(r.service_name) << '\t'
                << field(r.icmp_types_and_codes) << '\n';
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, store_dir() / "rules", ec);
    return !ec;
}

// Refuses combined masks, so a call reads or changes exactly one profile bit.
bool single_profile(int32_t p)
{
    return p == net_fw_profile2_domain || p == net_fw_profile2_private || p == net_fw_profile2_public;
}

// The profile bits that are switched off.
uint32_t disabled_profiles()
{
    // Without the file the mask is 0, which means that every profile is on.
    std::ifstream in(store_dir() / "disabled");
    unsigned disabled = 0;
    if (in) in >> disabled;
    return disabled;
}

}  // namespace

// Must succeed before the other methods do anything, as they all test ready. An existing directory
// is fine: create_directories reports no error for it.
bool firewall_policy::create()
{
    std::error_code ec;
    std::filesystem::create_directories(store_dir(), ec);
    ready = !ec && std::filesystem::is_directory(store_dir(), ec);
    return ready;
}

bool firewall_policy::get_firewall_enabled(int32_t profile, bool& on) const
{
    if (!ready || !single_profile(profile)) return false;
    on = (disabled_profiles() & uint32_t(profile)) == 0;
    return true;
}

bool firewall_policy::put_firewall_enabled(int32_t profile, bool on)
{
    if (!ready || !single_profile(profile)) return false;
    store_lock lock;
    if (!lock.held()) return false;
    // Read under the lock so that a concurrent change to another profile is not lost. With 5
    // stored, switching profile 4 on leaves 1.
    uint32_t disabled = disabled_profiles();
    disabled = on ? disabled & ~uint32_t(profile) : disabled | uint32_t(profile);
    const std::filesystem::path tmp = store_dir() / "disabled.new";
    {
        std::ofstream out(tmp, std::ios::trunc);
        out << disabled << '\n';
        if (!out) return false;
    }
    std::error_code ec;
    std::filesystem::rename(tmp, store_dir() / "disabled", ec);
    return !ec;
}

// Names need not be unique: a second rule of the same name is appended, and item() returns the
// earlier one.
bool firewall_policy::add(const firewall_rule& rule)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<firewall_rule> all = read_rules();
    all.push_back(rule);
    return write_rules(all);
}

bool firewall_policy::remove(std::u16string_view name)
{
    if (!ready) return false;
    store_lock lock;
    if (!lock.held()) return false;
    std::vector<firewall_rule> all = read_rules();
    const size_t before = all.size();
    std::erase_if(all, [&](const firewall_rule& r) { return r.name == name; });
    // Removes every rule of that name. When none matches, it succeeds without rewriting the file.
    return all.size() == before || write_rules(all);
}

std::optional<firewall_rule> firewall_policy::item(std::u16string_view name) const
{
    if (!ready) return std::nullopt;
    store_lock lock;
    for (firewall_rule& r : read_rules())
        if (r.name == name) return std::move(r);
    return std::nullopt;
}

std::vector<firewall_rule> firewall_policy::rules() const
{
    if (!ready) return {};
    store_lock lock;
    return read_rules();
}

}  // namespace com
